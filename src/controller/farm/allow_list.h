// The networks whose peers may connect as clients (`--allow-clients`): the
// wire has no authentication, so the address a connection comes from is
// what keeps strangers out. IPv4 and IPv6 networks in CIDR form; an IPv4
// peer on an IPv6 socket (::ffff:10.0.0.5) counts as its IPv4 address.
#pragma once

#include "controller/result.h"

#include "controller/farm/asio.h"

#include <string>
#include <string_view>
#include <vector>

namespace tqc {

class AllowList {
  public:
    // "10.0.0.0/8,192.168.1.7,fd00::/8": networks separated by commas; an
    // address without a prefix length is that address alone. The error
    // names the entry that is not a network.
    static Result<AllowList> parse(std::string_view text);

    // No network given: every peer may connect.
    bool any() const { return v4_.empty() && v6_.empty(); }
    bool allows(const asio::ip::address& peer) const;
    // "10.0.0.0/8, fd00::/8", or "any".
    std::string text() const;

  private:
    std::vector<asio::ip::network_v4> v4_;
    std::vector<asio::ip::network_v6> v6_;
};

} // namespace tqc
