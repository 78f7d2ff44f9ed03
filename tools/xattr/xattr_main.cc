// xattr: stands in for the platform's extended-attribute tool on Linux, for
// the one use Veldway has for it: deleting an attribute, recursively.
//
// The platform's attribute NAME is kept on Linux as the user attribute
// "user." + NAME (so "com.apple.quarantine" is "user.com.apple.quarantine"),
// the name every Veldway component uses for it.
//
// Exit status as the platform's tool reports it: 0 success; 1 when a file
// cannot be reached or an attribute cannot be removed, or, without -r, when
// the attribute is not there; 64 (EX_USAGE) for bad arguments. With -r an
// attribute missing from some files is not an error: a recursive delete is
// the usual way to clear a whole bundle, and most of its files never had it.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 64;

constexpr const char* kHelp =
    "usage: xattr -d [-rsv] attr_name file [file ...]\n"
    "\n"
    "Stands in for the platform's extended-attribute tool (/usr/bin/xattr) on Linux,\n"
    "for deleting an attribute. The platform's attribute NAME is the Linux user\n"
    "attribute \"user.\" + NAME; com.apple.quarantine is user.com.apple.quarantine.\n"
    "\n"
    "  -d   delete the attribute\n"
    "  -r   also every file and folder below a folder (symbolic links inside the\n"
    "       tree are not followed, so nothing outside it is touched)\n"
    "  -s   act on a symbolic link given on the command line itself, not its target\n"
    "  -v   name each file the attribute was removed from\n"
    "  -h   this text\n"
    "\n"
    "Exit status: 0 success; 1 a file could not be reached or changed, or (without\n"
    "-r) the attribute was not there; 64 bad arguments.\n";

struct Options {
  bool remove = false;
  bool recursive = false;
  bool noFollow = false;
  bool verbose = false;
  std::string name;
  std::vector<std::string> files;
};

int usage(const std::string& message) {
  std::cerr << "xattr: " << message << "\n" << kHelp;
  return kUsage;
}

class Remover {
 public:
  explicit Remover(const Options& options) : options_(options), linuxName_("user." + options.name) {}

  // Removes the attribute from `path` (and below it with -r); the worst
  // status seen so far.
  int run(const std::string& path) {
    struct stat st {};
    const int rc = options_.noFollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (rc != 0) {
      std::cerr << "xattr: No such file: " << path << "\n";
      return status_ = kFailed;
    }
    const bool topIsLink = options_.noFollow && S_ISLNK(st.st_mode);
    removeFrom(path, /*follow=*/!options_.noFollow, topIsLink);
    if (options_.recursive && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::recursive_directory_iterator it(path, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const bool isLink = it->is_symlink(ec);
        removeFrom(it->path().string(), /*follow=*/false, isLink);
      }
      if (ec) {
        std::cerr << "xattr: " << path << ": " << ec.message() << "\n";
        status_ = kFailed;
      }
    }
    return status_;
  }

  int status() const { return status_; }

 private:
  void removeFrom(const std::string& path, bool follow, bool isLink) {
    // Linux keeps no user attributes on symbolic links; one met inside a
    // tree is skipped rather than followed out of it.
    if (isLink) return;
    const int rc = follow ? ::removexattr(path.c_str(), linuxName_.c_str())
                          : ::lremovexattr(path.c_str(), linuxName_.c_str());
    if (rc == 0) {
      if (options_.verbose) std::cout << path << "\n";
      return;
    }
    const int err = errno;
    // A file system without user attributes cannot hold the attribute either.
    if (err == ENODATA || err == ENOTSUP) {
      if (!options_.recursive) {
        std::cerr << "xattr: " << path << ": No such xattr: " << options_.name << "\n";
        status_ = kFailed;
      }
      return;
    }
    std::cerr << "xattr: " << path << ": " << std::strerror(err) << "\n";
    status_ = kFailed;
  }

  const Options& options_;
  const std::string linuxName_;
  int status_ = kOk;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> operands;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (endOfOptions || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      endOfOptions = true;
      continue;
    }
    if (a == "--help") {
      std::cout << kHelp;
      return kOk;
    }
    // Flags may be combined: -dr, -rd, -d -r.
    for (std::size_t j = 1; j < a.size(); ++j) {
      switch (a[j]) {
        case 'd':
          options.remove = true;
          break;
        case 'r':
          options.recursive = true;
          break;
        case 's':
          options.noFollow = true;
          break;
        case 'v':
          options.verbose = true;
          break;
        case 'h':
          std::cout << kHelp;
          return kOk;
        default:
          return usage(std::string("unsupported option -") + a[j] + " (this stand-in only deletes)");
      }
    }
  }
  if (!options.remove) return usage("only -d (delete) is supported");
  if (operands.size() < 2) return usage("-d needs an attribute name and at least one file");
  options.name = operands[0];
  if (options.name.empty()) return usage("empty attribute name");
  options.files.assign(operands.begin() + 1, operands.end());

  Remover remover(options);
  for (const auto& file : options.files) remover.run(file);
  return remover.status();
}
