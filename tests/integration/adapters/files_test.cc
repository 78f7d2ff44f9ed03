// The file adapter on a real temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "linux/files/linux_file_system.h"

namespace vw {
namespace {

namespace fs = std::filesystem;

// Reads the file in binary so the tests compare exact bytes. A file that cannot be opened yields
// an empty string rather than an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of this statement, so the data is on
  // disk before the next line runs.
  std::ofstream(path, std::ios::binary) << data;
}

// symlink_status reports a link's own bits instead of its target's. Masking with perms::all keeps
// only the nine rwx bits, so set-id and sticky bits never affect a comparison.
fs::perms permsOf(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

class LinuxFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable array. dir_ then
    // holds the unique folder it created.
    char pattern[] = "/tmp/vw-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rwx is added back to the root before removing it, so remove_all can delete its entries
    // even if a test changed its mode. The error_code overloads keep teardown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // A small bundle: a program, a read-only resource, a relative link.
  fs::path makeBundle(const std::string& name) {
    // The modes chosen below differ from the defaults on purpose: 0750 for the program and 0440
    // for the resource, so a copy that reset modes would be caught.
    const fs::path b = dir_ / name;
    fs::create_directories(b / "Contents/MacOS");
    fs::create_directories(b / "Contents/Resources");
    writeFile(b / "Contents/MacOS/Veldway", "#!/bin/sh\n");
    fs::permissions(b / "Contents/MacOS/Veldway",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    writeFile(b / "Contents/Resources/Main.html", "<html></html>");
    fs::permissions(b / "Contents/Resources/Main.html", fs::perms::owner_read | fs::perms::group_read);
    // The link target is relative text, resolving from Resources to the program. A copy must keep
    // that exact text rather than an absolute path.
    fs::create_symlink("../MacOS/Veldway", b / "Contents/Resources/link");
    return b;
  }
  bool setQuarantine(const fs::path& path) {
    // The value is written under the "user." namespace, while the adapter is asked with the bare
    // name. This returns false where the file system refuses user attributes.
    const std::string value = "0081;00000000;Chrome;";
    return ::setxattr(path.c_str(), "user.com.apple.quarantine", value.data(), value.size(), 0) == 0;
  }

  fs::path dir_;
  // Default-constructed adapter; the sync test builds its own with a log and a sync function.
  LinuxFileSystem files_;
};

TEST_F(LinuxFileSystemTest, CopyKeepsLinksPermissionsAndAttributes) {
  const fs::path from = makeBundle("Veldway.app");
  const bool attributes = setQuarantine(from / "Contents/MacOS/Veldway");
  const fs::path to = dir_ / "Veldway.vw-install.app";

  // Every adapter call returns std::nullopt on success and an error otherwise.
  ASSERT_EQ(files_.copyItem(from.string(), to.string()), std::nullopt);
  EXPECT_EQ(readFile(to / "Contents/MacOS/Veldway"), "#!/bin/sh\n");
  EXPECT_EQ(permsOf(to / "Contents/MacOS/Veldway"), permsOf(from / "Contents/MacOS/Veldway"));
  EXPECT_EQ(permsOf(to / "Contents/Resources/Main.html"), fs::perms::owner_read | fs::perms::group_read);
  ASSERT_TRUE(fs::is_symlink(to / "Contents/Resources/link"));
  EXPECT_EQ(fs::read_symlink(to / "Contents/Resources/link"), "../MacOS/Veldway");
  // The attribute is checked only when setting it worked, so the rest of the test still runs on
  // file systems without user attributes.
  if (attributes) {
    EXPECT_GT(files_.extendedAttributeSize((to / "Contents/MacOS/Veldway").string(), "com.apple.quarantine"),
              0);
  }
}

TEST_F(LinuxFileSystemTest, CopyAndMoveRefuseAnOccupiedTarget) {
  const fs::path from = makeBundle("Veldway.app");
  const fs::path occupied = dir_ / "Occupied.app";
  fs::create_directories(occupied);
  writeFile(occupied / "mine", "keep");

  // The occupied target holds "mine". Both copy and move must fail and leave both trees exactly as
  // they were.
  EXPECT_NE(files_.copyItem(from.string(), occupied.string()), std::nullopt);
  EXPECT_NE(files_.moveItem(from.string(), occupied.string()), std::nullopt);
  EXPECT_EQ(readFile(occupied / "mine"), "keep");
  EXPECT_TRUE(fs::exists(from / "Contents/MacOS/Veldway"));

  const fs::path moved = dir_ / "Moved.app";
  // A move to a free name succeeds and carries the link along. A second move from the now-empty
  // source must then fail.
  ASSERT_EQ(files_.moveItem(from.string(), moved.string()), std::nullopt);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_TRUE(fs::is_symlink(moved / "Contents/Resources/link"));
  EXPECT_NE(files_.moveItem(from.string(), (dir_ / "Again.app").string()), std::nullopt) << "nothing to move";
}

TEST_F(LinuxFileSystemTest, MoveAcrossFileSystemsCopiesAndRemoves) {
  struct stat here {
  }, shm{};
  // Comparing st_dev tells whether /dev/shm sits on a different file system than the temporary
  // folder. A plain rename cannot cross devices, so success here needs the copy-then-remove path.
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path from = makeBundle("Veldway.app");
  char pattern[] = "/dev/shm/vw-files-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path other = pattern;
  const fs::path to = other / "Veldway.app";
  EXPECT_EQ(files_.moveItem(from.string(), to.string()), std::nullopt);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(readFile(to / "Contents/MacOS/Veldway"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::is_symlink(to / "Contents/Resources/link"));
  // TearDown only clears dir_, so this second folder is removed here.
  fs::remove_all(other);
}

TEST_F(LinuxFileSystemTest, ExchangeSwapsBothOrMovesNothing) {
  const fs::path a = makeBundle("Veldway.app");
  const fs::path b = dir_ / "Veldway.vw-install.app";
  fs::create_directories(b);
  writeFile(b / "new", "new");
  // After a successful exchange, each name holds what the other held before.
  ASSERT_EQ(files_.exchangeItems(a.string(), b.string()), std::nullopt);
  EXPECT_TRUE(fs::exists(a / "new"));
  EXPECT_TRUE(fs::exists(b / "Contents/MacOS/Veldway"));

  // With a missing partner the exchange fails, and a keeps what it received in the first swap.
  EXPECT_NE(files_.exchangeItems(a.string(), (dir_ / "missing").string()), std::nullopt);
  EXPECT_TRUE(fs::exists(a / "new"));
}

TEST_F(LinuxFileSystemTest, RemoveIsRecursiveAndFailsWhenNothingIsThere) {
  const fs::path b = makeBundle("Veldway.vw-backup.app");
  EXPECT_EQ(files_.removeItem(b.string()), std::nullopt);
  EXPECT_FALSE(fs::exists(b));
  // Removing a path that is already gone is an error, not a quiet success.
  EXPECT_NE(files_.removeItem(b.string()), std::nullopt);
  // A dangling link is something, and goes.
  fs::create_symlink("nowhere", dir_ / "dangling");
  EXPECT_EQ(files_.removeItem((dir_ / "dangling").string()), std::nullopt);
  // fs::exists follows links and is false for a dangling one, so is_symlink is what proves the
  // link itself was removed.
  EXPECT_FALSE(fs::is_symlink(dir_ / "dangling"));
}

TEST_F(LinuxFileSystemTest, QuarantineAttributeSizeUsesTheUserNamespace) {
  const fs::path b = makeBundle("Veldway.app");
  // -1 means the attribute is absent. A path that does not exist also gives -1.
  EXPECT_EQ(files_.extendedAttributeSize(b.string(), "com.apple.quarantine"), -1);
  if (!setQuarantine(b))
    GTEST_SKIP() << "user extended attributes unsupported here: " << std::strerror(errno);
  // On success the size is the byte length of the value that setQuarantine wrote.
  EXPECT_EQ(files_.extendedAttributeSize(b.string(), "com.apple.quarantine"),
            static_cast<long>(std::string("0081;00000000;Chrome;").size()));
  EXPECT_EQ(files_.extendedAttributeSize((dir_ / "missing").string(), "com.apple.quarantine"), -1);
}

TEST_F(LinuxFileSystemTest, ExecutableMeansARunnableFile) {
  const fs::path b = makeBundle("Veldway.app");
  EXPECT_TRUE(files_.isExecutable((b / "Contents/MacOS/Veldway").string()));
  EXPECT_FALSE(files_.isExecutable((b / "Contents/Resources/Main.html").string()));
  // A folder carries execute bits too, but it is not counted as executable.
  EXPECT_FALSE(files_.isExecutable((b / "Contents/MacOS").string()));
  EXPECT_FALSE(files_.isExecutable((b / "missing").string()));
  EXPECT_TRUE(files_.isExecutable((b / "Contents/Resources/link").string())) << "links are followed";
}

TEST_F(LinuxFileSystemTest, CreatingALogThatExistsKeepsWhatItHolds) {
  // Another recovery created the log and its helper already wrote to it.
  const fs::path log = dir_ / "helperd.log";
  ASSERT_EQ(files_.createFileIfMissing(log.string()), std::nullopt);
  writeFile(log, "veldwayd: listening on 127.0.0.1:8770\n");
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);

  // The second call must neither truncate the file nor change its 0600 mode.
  EXPECT_EQ(files_.createFileIfMissing(log.string()), std::nullopt);
  EXPECT_EQ(readFile(log), "veldwayd: listening on 127.0.0.1:8770\n");
  EXPECT_EQ(permsOf(log), fs::perms::owner_read | fs::perms::owner_write);
  // A folder already sitting at the path is reported as an error.
  EXPECT_NE(files_.createFileIfMissing(dir_.string()), std::nullopt) << "a folder is not a log";
}

class LinesLog : public Log {
 public:
  // Keeps each logged line so the test can compare the exact warning text.
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

TEST_F(LinuxFileSystemTest, AFolderThatCannotBeSyncedAfterTheRenameIsAWarningNotAFailure) {
  LinesLog log;
  int syncs = 0;
  // The sync function here counts its calls and always fails with EIO. The test expects exactly
  // one call, made after the rename.
  LinuxFileSystem files(&log, [&syncs](int) {
    ++syncs;
    errno = EIO;
    return -1;
  });
  const fs::path plist = dir_ / "agent.plist";
  writeFile(plist, "old");

  // The sync failure is still success for the caller, and it produces exactly one warning line in
  // the format below.
  EXPECT_EQ(files.writeFileAtomically(plist.string(), "new"), std::nullopt) << "the new file is in place";
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(readFile(plist), "new");
  EXPECT_EQ(log.lines, std::vector<std::string>{"Veldway: wrote " + plist.string() +
                                                " but could not sync its folder: " + std::strerror(EIO)});

  // A write that never reached the rename is still a failure, and no warning.
  log.lines.clear();
  // Here the missing folder stops the write before any rename, so the log stays empty.
  EXPECT_NE(files.writeFileAtomically((dir_ / "no/folder/f").string(), "x"), std::nullopt);
  EXPECT_TRUE(log.lines.empty());
}

// The helper's folder and log hold the person's sites: theirs alone, from
// the moment they exist, whatever the umask; what is already there stays.
TEST_F(LinuxFileSystemTest, PrivateFoldersAndLogsAreTheOwnersAlone) {
  // With umask 022, files and folders created with default modes would come out 0755 and 0644. The
  // 0700 and 0600 checked below therefore cannot come from the umask.
  const mode_t umaskBefore = ::umask(022);
  const fs::path folder = dir_ / "home/.veldway";
  EXPECT_EQ(files_.createPrivateDirectory(folder.string()), std::nullopt);
  EXPECT_EQ(files_.createPrivateDirectory(folder.string()), std::nullopt) << "an existing folder is fine";
  const fs::path log = folder / "helperd.log";
  EXPECT_EQ(files_.createFileIfMissing(log.string()), std::nullopt);
  const fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  // An existing folder at 0750 is accepted and its mode is left as it was.
  fs::permissions(theirs, fs::perms(0750));
  EXPECT_EQ(files_.createPrivateDirectory(theirs.string()), std::nullopt);
  ::umask(umaskBefore);
  EXPECT_EQ(permsOf(folder), fs::perms::owner_all);
  EXPECT_EQ(permsOf(log), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(permsOf(theirs), fs::perms(0750));
  writeFile(dir_ / "file", "x");
  // A regular file at the path makes createPrivateDirectory fail.
  EXPECT_NE(files_.createPrivateDirectory((dir_ / "file").string()), std::nullopt);
}

TEST_F(LinuxFileSystemTest, CreateFoldersFilesAndWriteAtomically) {
  const fs::path logDir = dir_ / ".veldway/nested";
  EXPECT_EQ(files_.createDirectories(logDir.string()), std::nullopt);
  EXPECT_EQ(files_.createDirectories(logDir.string()), std::nullopt) << "existing folders are fine";
  writeFile(dir_ / "file", "x");
  // A path that runs through or ends at a regular file fails, whether or not its folders exist.
  EXPECT_NE(files_.createDirectories((dir_ / "file/sub").string()), std::nullopt);
  EXPECT_NE(files_.createDirectories((dir_ / "file").string()), std::nullopt);

  const fs::path log = logDir / "helperd.log";
  EXPECT_EQ(files_.createFileIfMissing(log.string()), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_NE(files_.createFileIfMissing((dir_ / "no/folder/f").string()), std::nullopt);

  const fs::path plist = dir_ / "agent.plist";
  EXPECT_EQ(files_.writeFileAtomically(plist.string(), "first"), std::nullopt);
  // Setting the mode to 0600 before the rewrite checks that an atomic replace keeps the mode of
  // the file it replaces.
  fs::permissions(plist, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(files_.writeFileAtomically(plist.string(), "second"), std::nullopt);
  EXPECT_EQ(readFile(plist), "second");
  EXPECT_EQ(permsOf(plist), fs::perms::owner_read | fs::perms::owner_write) << "permissions are kept";
  EXPECT_NE(files_.writeFileAtomically((dir_ / "no/folder/f").string(), "x"), std::nullopt);
  // Only the file itself is left behind.
  int entries = 0;
  // Counting the entries shows that neither the successful nor the failed atomic write left a
  // temporary file in dir_.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3);  // .veldway, file, agent.plist
}

TEST_F(LinuxFileSystemTest, SymlinksResolveAsFarAsThePathExists) {
  const fs::path b = makeBundle("Veldway.app");
  fs::create_symlink(b, dir_ / "Alias.app");
  // canonical resolves every link in dir_ itself as well, so the expected path is fully real.
  const std::string real = fs::canonical(b).string();
  EXPECT_EQ(files_.resolvingSymlinks((dir_ / "Alias.app").string()), real);
  // Components beyond the last one that exists are appended unchanged to the resolved prefix.
  EXPECT_EQ(files_.resolvingSymlinks((dir_ / "Alias.app/Contents/Resources/bin/veldwayd").string()),
            real + "/Contents/Resources/bin/veldwayd");
  // A trailing slash is dropped from the result.
  EXPECT_EQ(files_.resolvingSymlinks((dir_ / "Alias.app/").string()), real);
}

TEST_F(LinuxFileSystemTest, HomeDirectoryFollowsHome) {
  const char* saved = std::getenv("HOME");
  const std::string previous = saved ? saved : "";
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(files_.homeDirectory(), dir_.string());
  // A trailing slash would make "$HOME/Applications/" never match.
  ::setenv("HOME", (dir_.string() + "//").c_str(), 1);
  // Repeated trailing slashes are trimmed too.
  EXPECT_EQ(files_.homeDirectory(), dir_.string());
  ::setenv("HOME", "/", 1);
  // The root stays "/" rather than being trimmed to an empty string.
  EXPECT_EQ(files_.homeDirectory(), "/");
  if (saved) ::setenv("HOME", previous.c_str(), 1);
}

}  // namespace
}  // namespace vw
