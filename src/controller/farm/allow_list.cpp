#include "controller/farm/allow_list.h"

namespace tqc {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return s;
}

bool in_v6(const asio::ip::address_v6& a, const asio::ip::network_v6& net) {
    const auto bytes = a.to_bytes();
    const auto prefix = net.network().to_bytes();
    unsigned bits = net.prefix_length();
    for (std::size_t k = 0; k < bytes.size() && bits > 0; ++k) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
        if ((bytes[k] & mask) != (prefix[k] & mask)) {
            return false;
        }
        bits -= take;
    }
    return true;
}

} // namespace

Result<AllowList> AllowList::parse(std::string_view text) {
    AllowList list;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t comma = text.find(',', from);
        if (comma == std::string_view::npos) {
            comma = text.size();
        }
        const std::string entry(trimmed(text.substr(from, comma - from)));
        from = comma + 1;
        if (entry.empty()) {
            return fail("an empty entry (expected networks such as 10.0.0.0/8,fd00::/8)");
        }
        std::string with_length = entry;
        boost::system::error_code ec;
        if (entry.find('/') == std::string::npos) {
            // One address: a network of that address alone.
            const auto address = asio::ip::make_address(entry, ec);
            if (!ec) {
                with_length += address.is_v4() ? "/32" : "/128";
            }
        }
        if (with_length.find(':') == std::string::npos) {
            const auto net = asio::ip::make_network_v4(with_length, ec);
            if (!ec) {
                list.v4_.push_back(net.canonical());
                continue;
            }
        } else {
            const auto net = asio::ip::make_network_v6(with_length, ec);
            if (!ec) {
                list.v6_.push_back(net.canonical());
                continue;
            }
        }
        return fail("not a network: " + entry + " (expected such as 10.0.0.0/8 or fd00::/8)");
    }
    return list;
}

bool AllowList::allows(const asio::ip::address& peer) const {
    if (any()) {
        return true;
    }
    asio::ip::address a = peer;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) {
        const std::uint32_t value = a.to_v4().to_uint();
        for (const auto& net : v4_) {
            if ((value & net.netmask().to_uint()) == net.network().to_uint()) {
                return true;
            }
        }
        return false;
    }
    for (const auto& net : v6_) {
        if (in_v6(a.to_v6(), net)) {
            return true;
        }
    }
    return false;
}

std::string AllowList::text() const {
    if (any()) {
        return "any";
    }
    std::string out;
    auto add = [&out](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    for (const auto& net : v4_) {
        add(net.to_string());
    }
    for (const auto& net : v6_) {
        add(net.to_string());
    }
    return out;
}

} // namespace tqc
