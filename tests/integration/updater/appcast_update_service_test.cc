// The appcast service against a real HTTPS server: nginx with a CA of the
// test's own, on loopback in the test's own namespaces. Real bundles, real
// archives, the real signing tools; the relaunch shell is held back.
#include "linux/updater/appcast_update_service.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "linux/crypto/signing.h"
#include "relocate/relocate_env.h"
#include "support/e2e.h"
#include "support/https_server.h"

namespace vw::test {
namespace {

using namespace std::chrono_literals;

// The HTTPS and plain HTTP ports come from the server. kDroppingPort is the relay's own loopback
// port, and only the resume test's archive URL uses it.
constexpr int kHttpsPort = HttpsServer::kHttpsPort;
constexpr int kHttpPort = HttpsServer::kHttpPort;
constexpr int kDroppingPort = 8444;

std::string updatePublicKey() {
  // Trailing newlines are stripped so the key sits inside the Info.plist <string> element with no
  // whitespace around it.
  std::string text = readText(std::string(VW_SIGNING_DIR) + "/update.pub");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Signs the exact bytes given, using the key file's text, and returns base64 as the item's
// vw:edSignature holds it. It throws so that a failed signing fails the test rather than
// publishing an empty signature.
std::string signedBy(const std::string& keyFile, const std::string& bytes) {
  std::string error;
  auto signature = crypto::sign(readText(keyFile), bytes, &error);
  if (!signature) throw std::runtime_error("cannot sign: " + error);
  return crypto::toBase64(*signature);
}

// One entry of a hand-made archive.
struct Entry {
  std::string path;
  // archiveOf only ever makes kFile, kFolder and kLink from disk. kHardLink and kFifo reach an
  // archive only through `extra`.
  enum Kind { kFile, kFolder, kLink, kHardLink, kFifo } kind = kFile;
  std::string content;  // the link's target for links
};

// A tar.xz of the bundle folder at `bundle` (as "Veldway.app/...", sorted),
// followed by `extra` entries.
std::string archiveOf(const std::string& bundle, const std::vector<Entry>& extra = {}) {
  // Paths are sorted so that the entry order is the same on every run. Adding the "Veldway.app"
  // folder first puts it ahead of all of its contents.
  std::vector<Entry> entries;
  std::vector<fs::path> paths;
  for (auto& e : fs::recursive_directory_iterator(bundle)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  entries.push_back({"Veldway.app", Entry::kFolder, ""});
  for (const auto& p : paths) {
    const std::string name = "Veldway.app/" + fs::relative(p, bundle).string();
    // is_symlink is tested before is_directory because is_directory follows links. A link to a
    // folder would otherwise be archived as a real folder.
    if (fs::is_symlink(p))
      entries.push_back({name, Entry::kLink, fs::read_symlink(p).string()});
    else if (fs::is_directory(p))
      entries.push_back({name, Entry::kFolder, ""});
    else
      entries.push_back({name, Entry::kFile, readText(p)});
  }
  // Extra entries go after the real ones, so a case can add a link and then an entry that passes
  // through it.
  entries.insert(entries.end(), extra.begin(), extra.end());

  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_xz(a);
  // Only a write callback is given. It appends each block to `out`, so the whole compressed
  // archive ends up in memory.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), n);
        // Returning the full count tells libarchive that every byte was taken.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Every file is marked 0755, whatever its mode on disk.
        archive_entry_set_perm(entry, 0755);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Entry::kLink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::kHardLink:
        // A hard link entry is a regular file type plus the name it links to. It has no size and
        // no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
        break;
    }
    archive_write_header(a, entry);
    // Only regular files carry data, and its length matches the size set in their header.
    if (e.kind == Entry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A TCP relay in front of the HTTPS server whose first connection is cut
// after `cutAfter` bytes towards the client; later ones pass whole.
class DroppingRelay {
 public:
  // SO_REUSEADDR lets a later test bind the same fixed port right after an earlier relay has
  // closed. The constructor throws if the port cannot be bound or listened on.
  explicit DroppingRelay(size_t cutAfter) : cutAfter_(cutAfter) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDroppingPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen on the relay's port");
    // The thread starts only after the listener is ready, so a client connecting straight away is
    // accepted.
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      // accept returns a negative value once the listener has been shut down, and that ends the
      // loop.
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kHttpsPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The count rises only after a successful connect. The first relayed connection gets the
      // limit, and every later one gets SIZE_MAX. For example, with cutAfter 150 KiB the first one
      // passes at most 153600 bytes to the client.
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        relay(client, upstream, ++connections_ == 1 ? cutAfter_ : SIZE_MAX);
      ::close(upstream);
      ::close(client);
    }
  }
  // One connection at a time is all a download needs.
  void relay(int client, int upstream, size_t limit) {
    size_t sent = 0;
    char buffer[16384];
    for (;;) {
      pollfd fds[] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {listener_, 0, 0}};
      if (::poll(fds, 3, 10000) <= 0) return;
      if (fds[0].revents) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        // Client-to-server traffic is never limited. A close, an error or a short write on either
        // side ends the relay.
        if (n <= 0 || ::write(upstream, buffer, static_cast<size_t>(n)) != n) return;
      }
      if (fds[1].revents) {
        // Reading at most limit - sent makes the cut fall exactly at the limit. With SIZE_MAX the
        // whole buffer is always offered.
        const ssize_t n = ::read(upstream, buffer, std::min(sizeof buffer, limit - sent));
        if (n <= 0 || ::write(client, buffer, static_cast<size_t>(n)) != n) return;
        sent += static_cast<size_t>(n);
        // Returning here lets serve() close both sockets, so the client sees the stream end in the
        // middle of the body.
        if (sent >= limit) return;
      }
    }
  }
  size_t cutAfter_;
  int listener_ = -1;
  // The relay thread counts while the test thread reads connections(), so the counter is atomic.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Counts willInstallUpdate calls and keeps every abort message.
struct RecordingDelegate : UpdaterDelegate {
  void willInstallUpdate() override { ++calls; }
  void didAbortWithError(const std::string& error) override { aborts.push_back(error); }
  int calls = 0;
  std::vector<std::string> aborts;
};

// What a test publishes: the archive, the appcast item describing it, and
// where the service looks.
struct Publication {
  std::string version = "1.1.0";
  std::string archive;  // what the item describes
  // Splitting `served` from `archive` lets a case serve bytes other than those the item describes.
  std::string served;   // what the server holds; the archive unless a case changes it
  std::string signature;
  // The promised length is kept apart from the archive's real size, so a case can promise too much
  // or too little.
  std::uint64_t length = 0;
  std::string archiveUrl;  // the item's url
  std::string appcast;     // the whole appcast; made from the above unless a case sets it
  std::string feedUrl;
  std::string caFile;
};

class AppcastUpdateServiceTest : public ::testing::Test {
 public:  // the refusal table's cases use the fixture
  // One server for the whole suite; the namespace it runs in ends with the
  // test program in any case.
  static void SetUpTestSuite() {
    try {
      // A server that fails to start is recorded here rather than thrown. SetUp then fails each
      // test with the recorded message.
      server_ = new HttpsServer();
    } catch (const std::exception& e) {
      serverError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The running copy is built at 1.0, with the update public key in its Info.plist. Each test gets
  // its own folder on the server, named after the test. The '/' is replaced because parametrized
  // names look like "LeavesTheRunningCopyAsItWasAndNothingOnDisk/BadSignature".
  AppcastUpdateServiceTest() {
    makeSignedBundle(running_, "1.0", kIdentifier,
                     "<key>SUPublicEDKey</key><string>" + updatePublicKey() + "</string>");
    bundle_.emplace(running_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string(info->name());
    std::replace(path_.begin(), path_.end(), '/', '-');
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << serverError_;
    fs::create_directories(server_->www() + "/" + path_);
  }

  // A signed bundle of `version` packed as the release packs it; `extra`
  // files go into its Resources before it is signed.
  std::string releaseArchive(const std::string& version, const std::vector<Entry>& entries = {},
                             const std::string& extraFile = "") {
    // Each version is built in its own build-<version> folder. The folder is removed first, so a
    // second build of the same version starts from scratch.
    const std::string bundle = scratch_ / ("build-" + version + "/Veldway.app");
    fs::remove_all(bundle);
    makeSignedBundle(bundle, version);
    // The extra file is written after the bundle has been signed, so it is signed again to keep
    // the bundle verifying with that file inside.
    if (!extraFile.empty()) {
      writeText(bundle + "/Contents/Resources/extra.bin", extraFile);
      codesign(bundle);
    }
    return archiveOf(bundle, entries);
  }

  Publication good(const std::string& version = "1.1.0") {
    Publication p;
    p.version = version;
    p.archive = releaseArchive(version);
    // The signature covers the archive as packed, made with the real update key, so good() needs
    // no spoiling to be accepted.
    p.signature = signedBy(kUpdateKey, p.archive);
    p.length = p.archive.size();
    p.archiveUrl = url("Veldway.tar.xz");
    p.feedUrl = url("appcast.xml");
    p.caFile = server_->caFile();
    return p;
  }

  // The port parameter lets the resume test route the archive download through the relay while the
  // feed stays direct.
  std::string url(const std::string& name, int port = kHttpsPort) const {
    return "https://localhost:" + std::to_string(port) + "/" + path_ + "/" + name;
  }
  // These addresses use the /to-http/ and /chunked/ prefixes, which the redirect-to-http cases and
  // the cases named WithoutALength rely on.
  std::string redirectedToHttp(const std::string& name) const {
    return "https://localhost:" + std::to_string(kHttpsPort) + "/to-http/" + path_ + "/" + name;
  }
  std::string chunked(const std::string& name) const {
    return "https://localhost:" + std::to_string(kHttpsPort) + "/chunked/" + path_ + "/" + name;
  }
  std::string overHttp(const std::string& name) const {
    return "http://localhost:" + std::to_string(kHttpPort) + "/" + path_ + "/" + name;
  }

  // A one-item appcast whose enclosure carries the url, length, version and signature from `p`.
  // Changing p.length therefore changes only what is promised, never what is served.
  static std::string appcastFor(const Publication& p) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" "
           "xmlns:vw=\"https://veldway.quillfern.dev/xml-namespaces/update\"><channel>"
           "<item><title>Veldway " +
           p.version + "</title><pubDate>Mon, 14 Dec 2026 10:00:00 +0000</pubDate>" +
           "<description><![CDATA[<p>Notes</p>]]></description>"
           "<enclosure url=\"" +
           p.archiveUrl + "\" length=\"" + std::to_string(p.length) +
           "\" type=\"application/x-xz\" vw:os=\"linux\" vw:version=\"" + p.version +
           "\" vw:shortVersionString=\"" + p.version + "\" vw:edSignature=\"" + p.signature +
           "\"/></item></channel></rss>\n";
  }

  // Empty `served` and `appcast` default to the archive and the generated item. Both files are
  // written before the service is built, and each call builds a new service over the same fixture
  // members.
  void publish(Publication& p) {
    if (p.served.empty()) p.served = p.archive;
    if (p.appcast.empty()) p.appcast = appcastFor(p);
    writeText(server_->www() + "/" + path_ + "/Veldway.tar.xz", p.served);
    writeText(server_->www() + "/" + path_ + "/appcast.xml", p.appcast);
    AppcastUpdateService::Services s;
    s.bundle = &*bundle_;
    s.executor = &time_;
    s.files = &files_;
    s.processes = &processes_;
    s.processTable = &table_;
    s.application = &application_;
    s.log = &log_;
    s.paths.codesign = VW_CODESIGN_TOOL;
    s.paths.open = "/opt/stand-ins/open";
    s.requirement = VeldwayRelocate::signatureRequirement(kIdentifier);
    s.feedURL = p.feedUrl;
    s.caFile = p.caFile;
    // Holding the shell lets an install's relaunch be recorded in processes_, which the tests then
    // check with argsOf("/bin/sh").
    processes_.hold(s.paths.sh);
    service_ = std::make_unique<AppcastUpdateService>(s, delegate_);
  }

  struct Checked {
    std::optional<updater::UpdateOffer> offer;
    std::string error;
  };
  Checked check() {
    std::optional<Checked> result;
    // The answer can arrive only while virtual time runs. The wait keeps running it until there is
    // a result or 60 s pass. If none arrives, "no answer" makes the caller's expectations fail
    // with a readable error.
    service_->check([&](auto offer, auto error) { result = Checked{offer, error}; });
    EXPECT_TRUE(waitUntil([&] { return time_.runUntilIdle(), result.has_value(); }, 60s));
    return result.value_or(Checked{std::nullopt, "no answer"});
  }

  struct Downloaded {
    std::optional<fs::path> bundle;
    std::string error;
  };
  Downloaded download(const updater::UpdateOffer& offer) {
    std::optional<Downloaded> result;
    // Every progress report is kept, so a test can check that the last one covers the whole
    // length.
    service_->download(
        offer, [&](updater::UpdateProgress p) { progress_.push_back(p); },
        [&](auto bundle, auto error) {
          result = Downloaded{bundle, error};
        });
    EXPECT_TRUE(waitUntil([&] { return time_.runUntilIdle(), result.has_value(); }, 60s));
    return result.value_or(Downloaded{std::nullopt, "no answer"});
  }

  // Used to show that no temporary file or folder is left beside the running copy.
  std::vector<std::string> applicationsFolder() const {
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(scratch_ / "Applications")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    return left;
  }

  // The state that every refused, cancelled or abandoned update must leave: version 1.0 still
  // verifying, alone in Applications, with no install callback, no shell run and no terminate.
  void expectRunningCopyUntouched() {
    EXPECT_EQ(versionAt(running_), "1.0");
    EXPECT_TRUE(verifies(running_));
    EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Veldway.app"}) << "nothing is left beside it";
    EXPECT_EQ(delegate_.calls, 0);
    EXPECT_TRUE(processes_.argsOf("/bin/sh").empty());
    EXPECT_EQ(application_.terminateCalls(), 0);
  }

  static HttpsServer* server_;
  static std::string serverError_;
  ScratchDir scratch_;
  const std::string running_ = scratch_ / "Applications/Veldway.app";
  std::string path_;
  VirtualTime time_;
  std::optional<LinuxBundle> bundle_;
  LinuxFileSystem files_;
  RecordingRunner processes_;
  ChosenPidTable table_{4321};
  FakeApplication application_;
  RecordingLog log_;
  RecordingDelegate delegate_;
  std::vector<updater::UpdateProgress> progress_;
  // Services points at the members above, so the service must be destroyed before any of them.
  std::unique_ptr<AppcastUpdateService> service_;  // last: stopped first
};

HttpsServer* AppcastUpdateServiceTest::server_ = nullptr;
std::string AppcastUpdateServiceTest::serverError_;

TEST_F(AppcastUpdateServiceTest, OffersDownloadsVerifiesUnpacksAndInstalls) {
  Publication p = good();
  publish(p);
  const auto checked = check();
  ASSERT_EQ(checked.error, "");
  ASSERT_TRUE(checked.offer);
  EXPECT_EQ(*checked.offer, (updater::UpdateOffer{"Veldway 1.1.0", "1.1.0", "1.1.0", "<p>Notes</p>", "",
                                                  p.archiveUrl, p.length, p.signature}));

  const auto downloaded = download(*checked.offer);
  ASSERT_EQ(downloaded.error, "");
  ASSERT_TRUE(downloaded.bundle);
  EXPECT_EQ(versionAt(*downloaded.bundle), "1.1.0");
  EXPECT_TRUE(verifies(*downloaded.bundle));
  ASSERT_FALSE(progress_.empty());
  // The last progress report equals the promised length, both as received and as total.
  EXPECT_EQ(progress_.back().received, p.length);
  EXPECT_EQ(progress_.back().total, p.length);
  EXPECT_EQ(versionAt(running_), "1.0") << "nothing is installed before it is asked for";
  EXPECT_EQ(delegate_.calls, 0);
  EXPECT_FALSE(fs::exists(scratch_ / "Applications/Veldway.vw-update.tar.xz")) << "the archive is not kept";

  std::optional<std::string> failed;
  // The install runs on virtual time, so runUntilIdle carries it through to the end before the
  // checks.
  service_->install(*checked.offer, *downloaded.bundle, [&](std::string error) { failed = error; });
  time_.runUntilIdle();
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_EQ(delegate_.calls, 1);
  EXPECT_EQ(versionAt(running_), "1.1.0");
  EXPECT_TRUE(verifies(running_));
  EXPECT_EQ(applicationsFolder(), std::vector<std::string>{"Veldway.app"});
  // Exactly one relaunch, with the running copy's path as its last argument.
  ASSERT_EQ(processes_.argsOf("/bin/sh").size(), 1u) << "relaunched";
  EXPECT_EQ(processes_.argsOf("/bin/sh")[0].back(), running_);
  EXPECT_EQ(application_.terminateCalls(), 1);
}

TEST_F(AppcastUpdateServiceTest, ResumesADownloadWhoseConnectionDropped) {
  Publication p = good();
  // Enough bytes that the first connection ends half-way through the body.
  std::mt19937 random(7);
  std::string noise(400 * 1024, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  p.archive = releaseArchive("1.1.0", {}, noise);
  p.signature = signedBy(kUpdateKey, p.archive);
  p.length = p.archive.size();
  p.archiveUrl = url("Veldway.tar.xz", kDroppingPort);
  publish(p);
  // The relay is built after publish and before the check. The feed is still fetched directly;
  // only the archive goes through the relay.
  DroppingRelay relay(150 * 1024);
  const auto checked = check();
  ASSERT_TRUE(checked.offer) << checked.error;
  const auto downloaded = download(*checked.offer);
  EXPECT_EQ(downloaded.error, "");
  ASSERT_TRUE(downloaded.bundle);
  EXPECT_EQ(versionAt(*downloaded.bundle), "1.1.0");
  // At least two connections: the one that was cut and the one that resumed. The 206 in the access
  // log shows that the second one asked for a byte range.
  EXPECT_GE(relay.connections(), 2);
  EXPECT_NE(server_->accessLog().find("/" + path_ + "/Veldway.tar.xz 206 bytes="), std::string::npos)
      << server_->accessLog();
}

TEST_F(AppcastUpdateServiceTest, ACancelledDownloadLeavesNothingAndIsNotAnswered) {
  Publication p = good();
  publish(p);
  const auto checked = check();
  ASSERT_TRUE(checked.offer) << checked.error;
  bool answered = false;
  // Cancelling straight after the download starts must mean the completion is never called and
  // nothing is left on disk.
  service_->download(*checked.offer, nullptr, [&](auto, auto) { answered = true; });
  service_->cancel();
  service_.reset();  // waits for the worker
  time_.runUntilIdle();
  EXPECT_FALSE(answered);
  expectRunningCopyUntouched();
}

TEST_F(AppcastUpdateServiceTest, ADownloadedBundleNotInstalledIsRemoved) {
  // Both ways of giving up must remove a bundle that was downloaded but never installed: a cancel,
  // after which install also has to fail, and simply destroying the service.
  for (const bool byCancel : {true, false}) {
    SCOPED_TRACE(byCancel ? "cancelled" : "the service ended");
    Publication p = good();
    publish(p);
    const auto checked = check();
    ASSERT_TRUE(checked.offer) << checked.error;
    const auto downloaded = download(*checked.offer);
    ASSERT_TRUE(downloaded.bundle) << downloaded.error;
    EXPECT_TRUE(fs::exists(*downloaded.bundle));
    if (byCancel) {
      service_->cancel();
      std::optional<std::string> failed;
      service_->install(*checked.offer, *downloaded.bundle, [&](std::string error) { failed = error; });
      time_.runUntilIdle();
      EXPECT_TRUE(failed) << "a removed bundle is not installed";
    }
    service_.reset();
    time_.runUntilIdle();
    expectRunningCopyUntouched();
  }
}

// The archive and item the release script makes are what the updater takes.
TEST_F(AppcastUpdateServiceTest, TakesTheArchiveAndItemTheReleaseScriptMakes) {
  const std::string bundle = scratch_ / "release/Veldway.app";
  makeSignedBundle(bundle, "1.1.0", kIdentifier,
                   "<key>SUPublicEDKey</key><string>" + updatePublicKey() + "</string>");
  // A build may leave hard links and links; the archive holds them as files and links.
  fs::create_hard_link(bundle + "/Contents/MacOS/Veldway", bundle + "/Contents/Resources/bin/veldway-copy");
  fs::create_symlink("../MacOS/Veldway", bundle + "/Contents/Resources/veldway-link");
  ASSERT_EQ(codesign(bundle), 0);
  const std::string out = server_->www() + "/" + path_;
  // The release script runs with a fixed SOURCE_DATE_EPOCH and writes its archive into this test's
  // server folder. What it prints is the appcast item.
  const std::string item = outputOf(
      {"env", "SOURCE_DATE_EPOCH=1797000000", envOr("VW_SOURCE_DIR", "") + "/scripts/pack-release.sh", bundle,
       out, kUpdateKey, "https://localhost:" + std::to_string(kHttpsPort) + "/" + path_});
  ASSERT_NE(item, "");
  // good() supplies feedUrl and caFile. The appcast and the served bytes are replaced with the
  // script's own item and archive, so those are what the service checks.
  Publication p = good();
  p.appcast =
      "<rss version=\"2.0\" xmlns:vw=\"https://veldway.quillfern.dev/xml-namespaces/update\">"
      "<channel>" +
      item + "</channel></rss>";
  p.served = readText(out + "/Veldway-1.1.0-linux-" + outputOf({"uname", "-m"}) + ".tar.xz");
  publish(p);

  const auto checked = check();
  ASSERT_TRUE(checked.offer) << checked.error;
  EXPECT_EQ(checked.offer->shortVersion, "1.1.0");
  // The script's length attribute matches the size of the archive it wrote.
  EXPECT_EQ(checked.offer->length, p.served.size());
  const auto downloaded = download(*checked.offer);
  ASSERT_TRUE(downloaded.bundle) << downloaded.error;
  EXPECT_TRUE(verifies(*downloaded.bundle));
  EXPECT_TRUE(fs::is_symlink(*downloaded.bundle / "Contents/Resources/veldway-link"));
  EXPECT_EQ(readText(*downloaded.bundle / "Contents/Resources/bin/veldway-copy"), "#!/bin/sh\nexit 0\n");
}

TEST_F(AppcastUpdateServiceTest, WithoutAFeedNothingIsChecked) {
  Publication p = good();
  p.feedUrl = "";
  publish(p);  // the bundle names no SUFeedURL
  EXPECT_FALSE(service_->hasFeed());
  EXPECT_NE(check().error, "");
  // With no feed, no request reaches this test's server folder at all.
  EXPECT_EQ(server_->accessLog().find("/" + path_ + "/"), std::string::npos);
}

struct RefusalCase {
  const char* name;
  // `spoil` edits the publication before it is published and may use the fixture's helpers.
  std::function<void(Publication&, AppcastUpdateServiceTest&)> spoil;
  // `stage` is the step at which the case must be refused.
  enum Stage { kCheckFails, kNothingOffered, kDownloadFails } stage;
  const char* why = "";  // part of the error it is refused with
};
// Gives gtest the case's name to print instead of the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public AppcastUpdateServiceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, LeavesTheRunningCopyAsItWasAndNothingOnDisk) {
  const RefusalCase& c = GetParam();
  Publication p = good();
  c.spoil(p, *this);
  publish(p);
  const auto checked = check();
  switch (c.stage) {
    case RefusalCase::kCheckFails:
      EXPECT_FALSE(checked.offer);
      EXPECT_NE(checked.error.find(c.why), std::string::npos) << checked.error;
      break;
    case RefusalCase::kNothingOffered:
      EXPECT_FALSE(checked.offer);
      EXPECT_EQ(checked.error, "") << "up to date";
      break;
    case RefusalCase::kDownloadFails: {
      ASSERT_TRUE(checked.offer) << checked.error;
      const auto downloaded = download(*checked.offer);
      EXPECT_FALSE(downloaded.bundle);
      EXPECT_NE(downloaded.error.find(c.why), std::string::npos) << downloaded.error;
      // A download refusal is logged exactly once with the "not installing" prefix.
      EXPECT_EQ(log_.countStartingWith("Updater: not installing 1.1.0: "), 1u)
          << ::testing::PrintToString(log_.lines());
      break;
    }
  }
  expectRunningCopyUntouched();
}

// Cases that replace the archive call this and reset the length, so the only thing refused is the
// flaw they add.
std::string resign(Publication& p) { return p.signature = signedBy(kUpdateKey, p.archive); }

INSTANTIATE_TEST_SUITE_P(
    Appcast, RefusalTest,
    ::testing::Values(
        RefusalCase{"BadSignature",
                    [](Publication& p, auto&) {
                      std::string bytes = *crypto::fromBase64(p.signature);
                      // Flipping one bit keeps the signature well-formed and the same length, yet
                      // it no longer matches the archive.
                      bytes[10] = static_cast<char>(bytes[10] ^ 1);
                      p.signature = crypto::toBase64(bytes);
                    },
                    RefusalCase::kDownloadFails, "EdDSA signature was not made with the update key"},
        RefusalCase{"SignedWithAnotherKey",
                    [](Publication& p, auto& t) {
                      const std::string key = t.scratch_ / "another.key";
                      // A fresh key from the signing tool: a well-formed signature by a key other
                      // than the one the bundle names.
                      run({VW_SIGNTOOL, "make-update-key", "--key", key});
                      p.signature = signedBy(key, p.archive);
                    },
                    RefusalCase::kDownloadFails, "EdDSA signature was not made with the update key"},
        RefusalCase{
            "RightSignatureOverAnotherArchive",
            [](Publication& p, auto& t) { p.signature = signedBy(kUpdateKey, t.releaseArchive("1.0.1")); },
            RefusalCase::kDownloadFails, "EdDSA signature was not made with the update key"},
        RefusalCase{"LongerThanPromised", [](Publication& p, auto&) { p.length -= 1; },
                    RefusalCase::kDownloadFails, "larger than the"},
        RefusalCase{"ImplausiblyLarge", [](Publication& p, auto&) { p.length = 1ull << 40; },
                    RefusalCase::kDownloadFails, "would be larger than"},
        RefusalCase{"LongerThanPromisedWithoutALength",
                    [](Publication& p, auto& t) {
                      p.length -= 1;
                      // The same overrun, but the body is served through /chunked/, so the service
                      // must count the bytes itself.
                      p.archiveUrl = t.chunked("Veldway.tar.xz");
                    },
                    RefusalCase::kDownloadFails, "larger than the"},
        RefusalCase{"ShorterThanPromised", [](Publication& p, auto&) { p.length += 100; },
                    RefusalCase::kDownloadFails, "not the"},
        RefusalCase{"TruncatedOnTheServer",
                    [](Publication& p, auto&) { p.served = p.archive.substr(0, p.archive.size() / 2); },
                    RefusalCase::kDownloadFails, "not the"},
        RefusalCase{"DotDotEntry",
                    [](Publication& p, auto& t) {
                      // The entry climbs from inside the bundle folder to a sibling outside it.
                      p.archive = t.releaseArchive("1.1.0", {{"Veldway.app/../escaped", Entry::kFile, "x"}});
                      resign(p);
                      p.length = p.archive.size();
                    },
                    RefusalCase::kDownloadFails, "leads out of its folder"},
        RefusalCase{"AbsoluteEntry",
                    [](Publication& p, auto& t) {
                      p.archive = t.releaseArchive("1.1.0", {{"/tmp/vw-escaped", Entry::kFile, "x"}});
                      resign(p);
                      p.length = p.archive.size();
                    },
                    RefusalCase::kDownloadFails, "is not a relative path"},
        RefusalCase{
            "OutwardLink",
            [](Publication& p, auto& t) {
              // The link is resolved from Veldway.app/Contents. ".." is the bundle, "../.." is the
              // folder it is unpacked in, and "../../.." lies above that.
              p.archive = t.releaseArchive("1.1.0", {{"Veldway.app/Contents/out", Entry::kLink, "../../.."}});
              resign(p);
              p.length = p.archive.size();
            },
            RefusalCase::kDownloadFails, "points out of the bundle"},
        RefusalCase{
            "AbsoluteLink",
            [](Publication& p, auto& t) {
              p.archive = t.releaseArchive("1.1.0", {{"Veldway.app/Contents/etc", Entry::kLink, "/etc"}});
              resign(p);
              p.length = p.archive.size();
            },
            RefusalCase::kDownloadFails, "points out of the bundle"},
        RefusalCase{"WriteThroughALink",
                    [](Publication& p, auto& t) {
                      // The link itself stays inside the bundle, but the next entry's path passes
                      // through it.
                      p.archive =
                          t.releaseArchive("1.1.0", {{"Veldway.app/Contents/up", Entry::kLink, ".."},
                                                     {"Veldway.app/Contents/up/x", Entry::kFile, "x"}});
                      resign(p);
                      p.length = p.archive.size();
                    },
                    RefusalCase::kDownloadFails, "lies behind a link"},
        RefusalCase{
            "HardLink",
            [](Publication& p, auto& t) {
              // A hard link entry is refused as such, whatever it names.
              p.archive = t.releaseArchive("1.1.0", {{"Veldway.app/h", Entry::kHardLink, "/etc/passwd"}});
              resign(p);
              p.length = p.archive.size();
            },
            RefusalCase::kDownloadFails, "is a hard link"},
        RefusalCase{
            "Fifo",
            [](Publication& p, auto& t) {
              p.archive = t.releaseArchive("1.1.0", {{"Veldway.app/Contents/pipe", Entry::kFifo, ""}});
              resign(p);
              p.length = p.archive.size();
            },
            RefusalCase::kDownloadFails, "neither a file, a folder nor a link"},
        RefusalCase{"NotTheVersionPromised",
                    [](Publication& p, auto& t) {
                      // The archive holds 1.2.0 while p.version, and with it the item, still says
                      // 1.1.0.
                      p.archive = t.releaseArchive("1.2.0");
                      resign(p);
                      p.length = p.archive.size();
                    },
                    RefusalCase::kDownloadFails, "its bundle has version 1.2.0, not 1.1.0"},
        RefusalCase{"HttpArchive",
                    [](Publication& p, auto& t) { p.archiveUrl = t.overHttp("Veldway.tar.xz"); },
                    RefusalCase::kDownloadFails, "not https://"},
        RefusalCase{"ArchiveRedirectedToHttp",
                    [](Publication& p, auto& t) { p.archiveUrl = t.redirectedToHttp("Veldway.tar.xz"); },
                    RefusalCase::kDownloadFails, "only https:// addresses are fetched"},
        RefusalCase{"HttpFeed", [](Publication& p, auto& t) { p.feedUrl = t.overHttp("appcast.xml"); },
                    RefusalCase::kCheckFails, "not https://"},
        RefusalCase{"FeedRedirectedToHttp",
                    [](Publication& p, auto& t) { p.feedUrl = t.redirectedToHttp("appcast.xml"); },
                    RefusalCase::kCheckFails, "only https:// addresses are fetched"},
        RefusalCase{"CertificateFromAnUnknownCA",
                    [](Publication& p, auto& t) { p.caFile = t.server_->otherCaFile(); },
                    RefusalCase::kCheckFails, "certificate"},
        RefusalCase{"NotNewer",
                    [](Publication& p, auto& t) {
                      // The same version as the running copy, so nothing is offered and no error
                      // is given.
                      p.version = "1.0";
                      p.archive = t.releaseArchive("1.0");
                      resign(p);
                      p.length = p.archive.size();
                    },
                    RefusalCase::kNothingOffered},
        RefusalCase{"AppcastNotXml", [](Publication& p, auto&) { p.appcast = "{\"version\": \"1.1.0\"}"; },
                    RefusalCase::kCheckFails, "not XML"},
        RefusalCase{"AppcastTooBigWithoutALength",
                    [](Publication& p, auto& t) {
                      p.appcast = t.appcastFor(p);
                      // Adding 1 MiB of spaces after "<channel>" (9 characters) keeps the appcast
                      // valid XML while pushing it past 1048576 bytes.
                      p.appcast.insert(p.appcast.find("<channel>") + 9, std::string(1024 * 1024, ' '));
                      // Served without a length, so the limit must be enforced while the body is
                      // read.
                      p.feedUrl = t.chunked("appcast.xml");
                    },
                    RefusalCase::kCheckFails, "larger than 1048576 bytes"},
        RefusalCase{"AppcastTooBig",
                    [](Publication& p, auto& t) {
                      p.appcast = t.appcastFor(p);
                      p.appcast.insert(p.appcast.find("<channel>") + 9, std::string(1024 * 1024, ' '));
                    },
                    RefusalCase::kCheckFails, "larger than 1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
