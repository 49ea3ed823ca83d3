// Where a client's scanner report and its collected file lie on the shares
// that the controller's machine sees (--logs, --fp), computed only from what
// the controller knows: the definitions date of the version replies, the
// address with its suffix, the engine version and the plan's form. Texts
// that come from clients become single folder or file names, never paths:
// one that would leave the share (a separator, "..", a drive letter) is
// refused, and the share is walked without following links.
#pragma once

#include "controller/model.h"
#include "controller/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace tqc {

// A file below a share: its root and the names below it.
struct SharePath {
    std::string root;
    std::vector<std::string> names;
    // "ROOT/NAME/NAME" for people.
    std::string text() const;
};

// The definitions date as the client names its folder:
// "2010-05-06 07:08:09" gives "2010.05.06_07.08.09".
std::string date_folder(std::string_view compiling_date);

// The scanner's report: in the normal form LOGS/DATE/ADDRESS.txt; in the
// velk form (after an engine update, whose configuration read leaves the
// folders without their date) LOGS/ENGINE/ADDRESS.txt.
Result<SharePath> report_path(const std::string& logs, const ClientInfo& client, bool velk);
// The collected file: FP/DATE/ADDRESS, or FP/ADDRESS in the velk form.
Result<SharePath> collected_path(const std::string& fp, const ClientInfo& client, bool velk);

// An open file descriptor, closed with it.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// What opening a file below a share found.
struct Opened {
    FileHandle file; // open for reading when found
    bool missing = false;
};
// Opens the regular file at path for reading: each folder below the root and
// the file itself without following a link. Missing (a folder or the file):
// missing set, no error. A link, a folder or a device in the way: an error.
Result<Opened> open_below(const SharePath& path);

} // namespace tqc
