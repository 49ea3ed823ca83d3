/*
 * Turns a client's reported fields into a share root plus single names, then opens the file they
 * name one step at a time. report_path and collected_path both go through share_path, which picks
 * the folder with form_folder and checks every client text with check_name. open_below walks the
 * names with openat from the root's descriptor, so each name is resolved only inside the folder
 * opened just before it, and FileHandle closes each descriptor it drops.
 */
#include "controller/findings/share_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tqc {

namespace {

// A text from a client as one name in a folder: refused when it could name
// anything else.
Result<void> check_name(std::string_view text, const char* what) {
    // The quoted text is cut to 80 characters so a long value cannot swell the message.
    auto refuse = [&](const std::string& why) {
        return fail(std::string(what) + " '" + std::string(text.substr(0, 80)) + "' " + why +
                    ": refused as a file name on the share");
    };
    if (text.empty()) {
        return fail(std::string(what) + " is empty: no file name on the share");
    }
    if (text.find_first_of("/\\") != std::string_view::npos) {
        return refuse("holds a path separator");
    }
    // Any ".." is refused, so "a..b" fails too; "." alone would name the folder itself.
    if (text.find("..") != std::string_view::npos || text == ".") {
        return refuse("holds \"..\"");
    }
    if (text.find(':') != std::string_view::npos) {
        return refuse("holds a drive letter or stream (\":\")");
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return refuse("holds a control character");
        }
    }
    if (text.size() > 200) {
        return refuse("is longer than 200 characters");
    }
    return {};
}

// The folders below the share for the form: the date folder, or the engine
// version in the velk form (whose report folder is named after it).
Result<std::string> form_folder(const ClientInfo& client, bool velk, bool report) {
    if (velk) {
        // The velk collected file sits straight under the share, so no folder is returned and
        // share_path adds none for the empty string.
        if (!report) {
            return std::string();
        }
        if (auto checked = check_name(client.engine_version, "engine version"); !checked) {
            return fail(checked.error());
        }
        return client.engine_version;
    }
    // Checked after conversion, so a character date_folder leaves as is, such as '/', still
    // refuses the path.
    std::string date = date_folder(client.compiling_date);
    if (auto checked = check_name(date, "definitions date folder"); !checked) {
        return fail(checked.error());
    }
    return date;
}

Result<SharePath> share_path(const std::string& root, const ClientInfo& client, bool velk,
                             bool report) {
    auto folder = form_folder(client, velk, report);
    if (!folder) {
        return fail(folder.error());
    }
    if (auto checked = check_name(client.address, "address"); !checked) {
        return fail(checked.error());
    }
    SharePath path{root, {}};
    if (!folder->empty()) {
        path.names.push_back(*folder);
    }
    path.names.push_back(client.address + (report ? ".txt" : ""));
    return path;
}

} // namespace

std::string SharePath::text() const {
    std::string out = root;
    for (const std::string& name : names) {
        // A slash goes in only where the text does not already end in one: root "/srv/logs/" with
        // names "D" and "A.txt" gives "/srv/logs/D/A.txt".
        if (!out.empty() && out.back() != '/') {
            out += '/';
        }
        out += name;
    }
    return out;
}

std::string date_folder(std::string_view compiling_date) {
    std::string out(compiling_date);
    for (char& c : out) {
        if (c == ' ') {
            c = '_';
        } else if (c == '-' || c == ':') {
            c = '.';
        }
    }
    return out;
}

Result<SharePath> report_path(const std::string& logs, const ClientInfo& client, bool velk) {
    return share_path(logs, client, velk, true);
}

Result<SharePath> collected_path(const std::string& fp, const ClientInfo& client, bool velk) {
    return share_path(fp, client, velk, false);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check, self-assignment would close the descriptor it keeps; the source is left
    // at -1 so only one object closes it.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<Opened> open_below(const SharePath& path) {
    const std::string shown = path.text();
    // The root is opened following links as usual; only the names below it get O_NOFOLLOW.
    FileHandle dir(::open(path.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() < 0) {
        return fail(path.root + ": " + std::strerror(errno));
    }
    for (std::size_t k = 0; k < path.names.size(); ++k) {
        const bool last = k + 1 == path.names.size();
        // O_NONBLOCK: a FIFO planted on the share must not hold the read.
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        // The last name is opened without O_DIRECTORY, so a folder there opens and is then refused
        // by the regular-file check below.
        int fd = ::openat(dir.fd(), path.names[k].c_str(), flags);
        if (fd < 0) {
            int err = errno;
            if (err == ENOENT) {
                // A missing folder or file is no error: missing is set and the handle is empty.
                return Opened{FileHandle(), true};
            }
            struct stat st {};
            // A link, to a file or a folder alike (O_DIRECTORY says ENOTDIR
            // for a link to a folder).
            if (err == ELOOP ||
                (::fstatat(dir.fd(), path.names[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode))) {
                return fail(shown + ": refused: " + path.names[k] + " is a link");
            }
            if (err == ENOTDIR) {
                return fail(shown + ": refused: " + path.names[k] + " is not a folder");
            }
            return fail(shown + ": " + std::strerror(err));
        }
        // Replacing dir closes the previous folder's descriptor; after the loop it holds the file
        // itself.
        dir = FileHandle(fd);
    }
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) {
        return fail(shown + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(shown + ": refused: not a regular file");
    }
    // Reads from here on wait for the disk as usual.
    ::fcntl(dir.fd(), F_SETFL, ::fcntl(dir.fd(), F_GETFL) & ~O_NONBLOCK);
    return Opened{std::move(dir), false};
}

} // namespace tqc
