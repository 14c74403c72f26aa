/*
 * Takes an update from offer to running program. obtain checks key, endpoint, version and install
 * layout before an Updater exists; check fetches the manifest and yields an Update only for a
 * newer version; download_and_install fills the staging folder, moves the checked tree under
 * versions and switches the `current` link. The Installed it returns carries the lock, so no
 * second install can start until that object is gone, and its restart either hands over to the new
 * program or tries to put the old link back. The lock has two halves: g_installing for threads, an
 * flock on the prefix for processes.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/build_info.h"
#include "base/paths.h"
#include "update/version.h"
#include "update/version_probe.h"

namespace tavrine::update {
namespace {

namespace fsys = std::filesystem;

// One install at a time in this process; the flock keeps out other processes.
std::atomic<bool> g_installing{false};

// Eight random bytes give 16 hex digits, as in package-0011223344556677.tar.gz. Callers create the
// name exclusively, so a clash is an error, not a reuse.
std::string random_name(std::string_view stem, std::string_view suffix) {
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return fmt::format("{}-{}{}", stem, hex, suffix);
}

void remove_tree(const fsys::path& path) {
  std::error_code ec;
  fsys::remove_all(path, ec);  // links are removed, never followed
}

// Whatever a killed install left in the staging folder; only called under the lock.
void empty_folder(const fsys::path& folder) {
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(folder, ec)) remove_tree(entry.path());
}

// A rename is sure to survive a power cut only once its folder is synced. Failure is ignored, as
// the install still works without it.
void fsync_dir(const fsys::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// One read of at most 256 bytes. A missing file, a link or an error gives an empty string, which
// cannot equal a valid version.
std::string read_small(const fsys::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buf[256];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Removes what one install put into the staging folder, on every way out.
struct StagingCleanup {
  // Each path is added right after it is created. In download_and_install this object is declared
  // after the lock, so it is destroyed first and the removal happens while the lock is held.
  std::vector<fsys::path> paths;
  ~StagingCleanup() {
    for (const auto& p : paths) remove_tree(p);
  }
};

}  // namespace

// Made only after the same call has set g_installing, so its destructor clears a flag it owns.
// Closing the descriptor drops the flock.
struct Installed::Lock {
  UniqueFd fd;
  ~Lock() { g_installing.store(false); }
};

// launcher_ reads the member layout_, not the parameter, which is moved from by then; this relies
// on layout_ being declared first.
Installed::Installed(std::unique_ptr<Lock> lock, InstallLayout layout, std::string previous, std::string version)
    : lock_(std::move(lock)),
      layout_(std::move(layout)),
      previous_(std::move(previous)),
      version_(std::move(version)),
      launcher_(layout_.launcher()) {}
// Defined here because unique_ptr needs the complete Lock to destroy it.
Installed::Installed(Installed&&) noexcept = default;
Installed& Installed::operator=(Installed&&) noexcept = default;
Installed::~Installed() = default;

// Even an ok status from `exec` counts as a failure, since a successful start would not come back.
Status Installed::restart(const std::function<Status(const fsys::path& launcher)>& exec) {
  const Status started = exec(launcher_);
  const std::string why = started.ok() ? std::string("the restart returned") : started.error();
  // Still here: the new version never started, so this one stays the installed one.
  auto back = point_current(layout_.prefix, previous_);
  if (!back.ok()) return Err(fmt::format("cannot start the new version ({}), and {}", why, back.error()));
  // Deleted only once the link points elsewhere; if that failed, the new folder must stay, as
  // `current` may still name it.
  remove_tree(layout_.versions() / version_);
  fsync_dir(layout_.versions());
  return Err(fmt::format("cannot start the new version: {}", why));
}

Updater::Updater(UpdaterOptions options, PublicKey key, InstallLayout layout)
    : options_(std::move(options)), key_(key), layout_(std::move(layout)) {}

Result<Updater> Updater::obtain() {
  UpdaterOptions options;
  options.endpoint = build::kUpdateEndpoint;
  options.public_key = build::kUpdatePubkey;
  options.current_version = build::kVersion;
  std::error_code ec;
  const auto exe = fsys::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("cannot tell where this program lives: " + ec.message());
  // The install is known by the program users start, not by the full program it runs.
  options.self_exe = paths::front_program(exe);
  return obtain(std::move(options));
}

Result<Updater> Updater::obtain(UpdaterOptions options) {
  if (options.public_key.empty()) return Err("this build has no update key");
  auto key = parse_public_key(options.public_key);
  if (!key.ok()) return Err(key.error());
  if (!allowed_url(options.endpoint, options.http.loopback_http)) return Err("the update endpoint is not https");
  // The running version has to parse here, since is_newer answers false for a malformed one and no
  // offer would ever be taken.
  if (!parse_version(options.current_version).ok())
    return Err(fmt::format("the running version {} is not a semantic version", options.current_version));
  auto layout = find_install(options.self_exe, options.current_version);
  if (!layout.ok()) return Err(layout.error());
  return Updater(std::move(options), *key, std::move(*layout));
}

Result<std::optional<Update>> Updater::check() const {
  auto fetched = fetch(fill_endpoint(options_.endpoint, options_.current_version), kMaxManifestBytes, options_.http);
  if (!fetched.ok()) return Err(fetched.error());
  if (fetched->status == 204) return std::optional<Update>();
  if (fetched->status != 200) return Err(fmt::format("the update server answered {}", fetched->status));
  auto manifest = parse_manifest(fetched->body, options_.http.loopback_http);
  if (!manifest.ok()) return Err(manifest.error());
  // An offer of the running version or an older one is no update: never a downgrade.
  if (!is_newer(manifest->version, options_.current_version)) return std::optional<Update>();
  // Braced initialisers run left to right, so version and notes are copied before the manifest is
  // moved.
  Update update{manifest->version, manifest->notes, std::move(*manifest)};
  return std::optional<Update>(std::move(update));
}

Result<Installed> Updater::download_and_install(const Update& update, const ChunkFn& on_chunk,
                                                const std::function<void()>& on_complete) const {
  const Manifest& m = update.manifest;
  // The offer is checked again here, so no caller can hand in an older one.
  if (!is_newer(m.version, options_.current_version) || update.version != m.version)
    return Err(fmt::format("{} is not newer than {}", m.version, options_.current_version));
  // Parsed before the lock and the download, so a malformed signature costs no transfer.
  auto signature = parse_signature(m.signature);
  if (!signature.ok()) return Err(signature.error());

  // On this early return no Lock exists yet, so the flag stays set for the install that owns it.
  if (g_installing.exchange(true)) return Err("another update is being installed");
  auto lock = std::make_unique<Installed::Lock>();
  // The prefix folder itself serves as the lock file. O_CLOEXEC keeps a started program from
  // inheriting the lock.
  lock->fd = UniqueFd(::open(layout_.prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock->fd.valid() || ::flock(lock->fd.get(), LOCK_EX | LOCK_NB) != 0)
    return Err("another update is being installed");

  const fsys::path staging = layout_.staging();
  empty_folder(staging);
  StagingCleanup cleanup;
  UniqueFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd.valid()) return Err(fmt::format("cannot open {}: {}", staging.string(), std::strerror(errno)));

  const std::string package_name = random_name("package", ".tar.gz");
  // This one descriptor is written, verified and unpacked; the file is not opened again by name
  // between the steps, so a replaced name does not change what is unpacked.
  UniqueFd package(::openat(staging_fd.get(), package_name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!package.valid()) return Err(fmt::format("cannot create the download file: {}", std::strerror(errno)));
  cleanup.paths.push_back(staging / package_name);

  const std::uint64_t cap = m.size ? std::min(*m.size, options_.max_package_bytes) : options_.max_package_bytes;
  if (m.size && *m.size > options_.max_package_bytes)
    return Err(fmt::format("the package is larger than {} bytes", options_.max_package_bytes));
  if (auto got = download_to(m.url, package.get(), cap, on_chunk, options_.http); !got.ok()) return Err(got.error());
  const off_t received = ::lseek(package.get(), 0, SEEK_END);
  if (m.size && static_cast<std::uint64_t>(received) != *m.size)
    return Err(fmt::format("the package has {} bytes, not the {} announced", received, *m.size));
  if (on_complete) on_complete();

  // Nothing of the package is looked at before its signature holds.
  if (auto verified = verify_file(package.get(), key_, *signature); !verified.ok()) return Err(verified.error());
  // Binds the package to its version: an older package with a valid signature, offered under a
  // newer number, fails here.
  if (signature->trusted_comment != trusted_comment_for(m.version))
    return Err(fmt::format("the signature is for \"{}\", not for version {}", signature->trusted_comment, m.version));

  const std::string unpack_name = random_name("unpack", "");
  if (::mkdirat(staging_fd.get(), unpack_name.c_str(), 0700) != 0)
    return Err(fmt::format("cannot create the unpack folder: {}", std::strerror(errno)));
  cleanup.paths.push_back(staging / unpack_name);
  UniqueFd unpack_fd(::openat(staging_fd.get(), unpack_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!unpack_fd.valid()) return Err(fmt::format("cannot open the unpack folder: {}", std::strerror(errno)));
  const std::string top = "tavrine-" + m.version;
  if (auto unpacked = unpack_package(package.get(), unpack_fd.get(), top, options_.unpack); !unpacked.ok())
    return Err(unpacked.error());

  const fsys::path tree = staging / unpack_name / top;
  if (trimmed(read_small(tree / "VERSION")) != m.version)
    return Err(fmt::format("the package's VERSION is not {}", m.version));
  // bin/tavrine is the front; it answers --version by becoming bin/tavrine-app, so this
  // asks both.
  auto printed = probe_version(tree / "bin" / "tavrine", options_.probe_limit);
  if (!printed.ok()) return Err(printed.error());
  if (*printed != "tavrine " + m.version)
    return Err(fmt::format("the new program says \"{}\", not tavrine {}", *printed, m.version));

  std::error_code ec;
  const std::string previous = fsys::read_symlink(layout_.current(), ec).string();
  if (ec) return Err("cannot read the current link: " + ec.message());
  const std::string target = "versions/" + m.version;
  // Must come before the removal below, which would otherwise delete the folder `current` points
  // at.
  if (previous == target || previous == target + "/") return Err(fmt::format("{} is already installed", m.version));
  const fsys::path destination = layout_.versions() / m.version;
  remove_tree(destination);  // a copy left by an install that went back
  if (::rename(tree.c_str(), destination.c_str()) != 0)
    return Err(fmt::format("cannot move the new version into place: {}", std::strerror(errno)));
  // Synced before the switch, so that the link does not reach the disk ahead of the folder it
  // names.
  fsync_dir(layout_.versions());
  if (auto switched = point_current(layout_.prefix, target); !switched.ok()) {
    remove_tree(destination);
    return Err(switched.error());
  }

  // Keep the new version and the one before it; older ones go.
  const std::string previous_name = fsys::path(previous).filename().string();
  // The running version is kept as well, as it may differ from the link's old target: running
  // 1.1.0 with the link at 1.2.0, installing 1.3.0 keeps all three.
  for (const auto& entry : fsys::directory_iterator(layout_.versions(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name != m.version && name != previous_name && name != options_.current_version) remove_tree(entry.path());
  }
  return Installed(std::move(lock), layout_, previous, m.version);
}

}  // namespace tavrine::update
