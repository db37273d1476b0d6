/*
 * Writes whole files so that readers see either the old content or the new, never a partial write.
 * write_file_atomically resolves a link, then creates a TemporaryFile beside the real target under
 * an O_EXCL random name. It copies the old permission bits onto it, writes and fsyncs, and renames
 * it over the target. TemporaryFile's destructor closes the descriptor and unlinks the file unless
 * the rename succeeded, so a throw at any step leaves no temporary behind. write_new_uuid_file
 * reserves a fresh UUID name exclusively and then fills it through write_file_atomically.
 */
#include "core/common/data_interface/file_writer.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "core/common/system_error.hpp"

namespace orvane::core {

namespace {

constexpr size_t kMaxNameBytes = NAME_MAX;

// Two lowercase hex digits per random byte, so 6 bytes give 12 characters; more than 16 bytes is
// refused.
std::string random_hex(size_t bytes) {
  std::array<uint8_t, 16> random{};
  if (bytes > random.size() || RAND_bytes(random.data(), static_cast<int>(bytes)) != 1) {
    throw Error(ErrorKind::Runtime, "no random bytes available");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    text += kDigits[random[i] >> 4];
    text += kDigits[random[i] & 15];
  }
  return text;
}

// write may accept fewer bytes than asked, so the loop advances past what was written; EINTR is
// retried, and any other error throws.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

// A temporary file next to the target, removed again unless committed.
class TemporaryFile {
 public:
  // Failures are reported against `shown_path`, the path the caller asked for.
  TemporaryFile(const std::string& directory, const std::string& stem, mode_t mode,
                const std::string& shown_path) {
    // The sibling's name adds 18 bytes to the target's; a long target name is
    // cut so that the sibling stays within the file system's name limit.
    const std::string kept = stem.substr(0, std::min<size_t>(stem.size(), kMaxNameBytes - 18));
    // Only a name collision, EEXIST, is retried with a new random name; after 100 collisions
    // EEXIST is reported against the caller's path.
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = directory + "/." + kept + "." + random_hex(6) + ".tmp";
      // O_EXCL never opens an existing entry, and O_NOFOLLOW refuses a symbolic link at that name.
      const int fd =
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = fd;
        return;
      }
      if (errno != EEXIST) throw_errno(shown_path);
    }
    throw SystemError(EEXIST, shown_path);
  }
  // Closes the descriptor only if write has not already done so, and unlinks the file unless
  // rename_to succeeded.
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // fsync runs before the rename makes the file visible. fd_ is cleared before close, so the
  // destructor does not close it again even when close fails.
  void write(std::string_view bytes, const std::string& shown_path) {
    write_all(fd_, bytes, shown_path);
    if (::fsync(fd_) != 0) throw_errno(shown_path);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(shown_path);
  }
  // Must come before write, which closes fd_.
  void set_mode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) throw_errno(path_);
  }
  // committed_ is set only after rename succeeds, so a failed rename still unlinks the temporary
  // file.
  void rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throw_errno(target);
    committed_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// For example "/a/b.txt" splits into "/a" and "b.txt", and a bare "b.txt" into "." and "b.txt".
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::filesystem::path fs_path(path);
  std::string directory = fs_path.parent_path().string();
  if (directory.empty()) directory = ".";
  return {directory, fs_path.filename().string()};
}

}  // namespace

std::string random_uuid4() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Error(ErrorKind::Runtime, "no random bytes available");
  }
  // Byte 6 gets high nibble 4 and byte 8 gets top bits 10, leaving 122 random bits.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits + 4 hyphens
    // = 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
  // Writing through a link replaces the file it names, as opening it would.
  std::string target = path;
  struct stat info {};
  // lstat detects a link at `path`; if weakly_canonical fails, `path` itself stays the target.
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    if (!error) target = resolved.string();
  }
  // stat follows links and overwrites `info`, so the mode used below is the target's own.
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) throw SystemError(EISDIR, path);

  const auto [directory, name] = split_path(target);
  // 0666 at creation lets the kernel apply the umask; an existing file keeps its bits.
  TemporaryFile temporary(directory, name, 0666, path);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  if (exists) temporary.set_mode(info.st_mode & 07777);
  temporary.write(bytes, path);
  // The temporary file sits in the target's own folder, so the rename stays on one file system and
  // replaces the target in one step.
  temporary.rename_to(target);
}

std::string write_new_uuid_file(const std::string& directory, std::string_view bytes) {
  // The UUID name is checked for collisions only by O_EXCL; up to 100 fresh names are tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = directory + "/" + random_uuid4();
    // Reserve the name exclusively, then replace the empty placeholder whole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw_errno(path);
    }
    ::close(fd);
    // If filling the file fails, the empty placeholder is unlinked, so no new entry is left
    // behind.
    try {
      write_file_atomically(path, bytes);
    } catch (...) {
      ::unlink(path.c_str());
      throw;
    }
    return path;
  }
  throw SystemError(EEXIST, directory);
}

}  // namespace orvane::core
