/*
 * Unpacks a zip or tar archive below one folder, refusing names, links, special files and sizes
 * that could write outside it or grow without bound. extract_archive reads headers through
 * ArchiveReader, which wraps libarchive over an open descriptor. Each name is split and checked by
 * member_components, and FolderWriter creates entries by walking descriptors from the root with
 * O_NOFOLLOW. write_member_data copies file data against a running byte total shared by all
 * members. Symbolic links are checked when read but created only after every other member. Any
 * exception makes FolderWriter::undo remove what was recorded, newest first, before the exception
 * is rethrown.
 */
#include "core/common/data_interface/archive_extractor.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/system_error.hpp"

namespace orvane::core {

namespace {

using Components = std::vector<std::string>;

// Owns one descriptor, with -1 meaning none, and closes it on destruction. Move assignment swaps,
// so the descriptor held before is closed when the temporary dies. For example, `current =
// Fd(next)` in open_parent closes the previous folder at the end of that statement.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Releases the libarchive reader with archive_read_free when the unique_ptr holding it goes away.
struct ArchiveDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

Error refused(const std::string& why) {
  return Error(ErrorKind::InvalidArgument, why);
}

// Joins with "/", e.g. {"a", "b"} gives "a/b"; an empty list gives an empty string.
std::string joined(const Components& components) {
  std::string text;
  for (const auto& component : components) text += (text.empty() ? "" : "/") + component;
  return text;
}

// Keeps empty pieces: "a//b/" gives {"a", "", "b", ""} and "" gives {""}. The `<=` lets a trailing
// slash yield its final empty piece.
Components split(const std::string& text) {
  Components parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('/', start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The components of a member name, which must stay inside the folder.
Components member_components(const std::string& name) {
  if (name.empty()) throw refused("member with an empty name");
  if (name.front() == '/') throw refused("member '" + name + "' has an absolute path");
  Components components;
  // Empty pieces and "." are dropped, so "./a//b" becomes {"a", "b"} and "./" becomes an empty
  // list.
  for (auto& part : split(name)) {
    if (part.empty() || part == ".") continue;
    // The check is per component, so even "a/../b", which would stay inside, is refused.
    if (part == "..") throw refused("member '" + name + "' leaves the extraction folder");
    components.push_back(std::move(part));
  }
  return components;
}

// A link target is accepted when it is relative, climbs with ".." only at its
// start (so it climbs through real folders of the archive, never through
// another link) and never above the extraction folder.
void check_link_target(const Components& link, const std::string& target) {
  const std::string shown = "link '" + joined(link) + "' -> '" + target + "'";
  if (target.empty()) throw refused(shown + " has an empty target");
  if (target.front() == '/') throw refused(shown + " points outside the extraction folder");
  size_t climbs = 0;
  bool descended = false;
  for (const auto& part : split(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "x/../y" is refused here even though it resolves inside, because "x" could itself be a
      // link.
      if (descended) throw refused(shown + " climbs after descending");
      ++climbs;
    } else {
      descended = true;
    }
  }
  // The link's own name is not a folder, so it may climb link.size() - 1 levels. For a link at
  // {"a", "b", "l"}, "../../x" passes and "../../../x" is refused.
  if (climbs > link.size() - 1) throw refused(shown + " points outside the extraction folder");
}

// Writes entries below one folder through descriptors, never following a link
// on the way, and remembers what it created so that a failure can undo it.
class FolderWriter {
 public:
  // Every later operation starts from this descriptor rather than from the path text.
  explicit FolderWriter(const std::string& root) : root_path_(root) {
    root_ = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0) throw_errno(root);
  }

  void make_directory(const Components& path, mode_t mode) {
    Fd parent = open_parent(path, true);
    // Permission bits are cut to 0777 and owner rwx is always added, so members can be created
    // inside. For example, 0555 becomes 0755. A folder that already exists keeps its mode.
    make_child_directory(parent.get(), path, path.size() - 1, (mode & 0777) | 0700);
  }

  // Opens a regular file for writing, replacing an earlier member of that name.
  Fd create_file(const Components& path, mode_t mode) {
    Fd parent = open_parent(path, true);
    // O_NOFOLLOW makes the open fail when the final name is a symbolic link. O_TRUNC empties an
    // existing regular file, and owner read/write is forced so the data can be written.
    const int fd =
        ::openat(parent.get(), path.back().c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, (mode & 0777) | 0600);
    if (fd < 0) throw_errno(shown(path));
    created_.push_back({path, false});
    return Fd(fd);
  }

  void hard_link(const Components& path, const Components& existing) {
    // The target's folders are opened without creating any, so a link to a path whose folders do
    // not exist fails instead of making empty folders.
    Fd target_parent = open_parent(existing, false);
    Fd parent = open_parent(path, true);
    // linkat and symlinkat fail on an existing name, so an earlier non-directory there is removed
    // first.
    replace_non_directory(parent.get(), path);
    if (::linkat(target_parent.get(), existing.back().c_str(), parent.get(), path.back().c_str(),
                 0) != 0) {
      throw_errno(shown(path));
    }
    created_.push_back({path, false});
  }

  void symbolic_link(const Components& path, const std::string& target) {
    Fd parent = open_parent(path, true);
    replace_non_directory(parent.get(), path);
    if (::symlinkat(target.c_str(), parent.get(), path.back().c_str()) != 0) {
      throw_errno(shown(path));
    }
    created_.push_back({path, false});
  }

  // Removes what this writer created, deepest and latest first.
  void undo() noexcept {
    // Walking backwards reaches each created folder only after the entries recorded inside it, so
    // AT_REMOVEDIR can succeed. Failures are ignored, since this runs while an exception is in
    // flight.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      ::unlinkat(root_.get(), joined(it->path).c_str(), it->directory ? AT_REMOVEDIR : 0);
    }
    created_.clear();
  }

  std::string shown(const Components& path) const { return root_path_ + "/" + joined(path); }

 private:
  struct Created {
    Components path;
    bool directory;
  };

  // The folder that holds the last component of `path`, created on the way
  // when `create` is set.
  Fd open_parent(const Components& path, bool create) {
    // A duplicate of the root descriptor is walked and replaced step by step, leaving root_ open
    // for the next call.
    Fd current(::dup(root_.get()));
    if (current.get() < 0) throw_errno(root_path_);
    // Each folder is opened with O_NOFOLLOW relative to the one before it. A symbolic link
    // anywhere on the way fails with ELOOP, which is reported as a refusal rather than a system
    // error.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      // An existing entry counts as success here, so the openat below decides whether it is
      // usable; a regular file in its place fails there.
      if (create) make_child_directory(current.get(), path, i, 0777);
      const int next =
          ::openat(current.get(), path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        if (errno == ELOOP) throw refused("member '" + joined(path) + "' passes through a link");
        throw_errno(shown(Components(path.begin(), path.begin() + i + 1)));
      }
      current = Fd(next);
    }
    return current;
  }

  void make_child_directory(int parent, const Components& path, size_t index, mode_t mode) {
    // Only a folder this call really made is recorded for undo; on EEXIST the earlier entry is
    // left alone.
    if (::mkdirat(parent, path[index].c_str(), mode) == 0) {
      created_.push_back({Components(path.begin(), path.begin() + index + 1), true});
      return;
    }
    if (errno != EEXIST) throw_errno(shown(Components(path.begin(), path.begin() + index + 1)));
  }

  void replace_non_directory(int parent, const Components& path) {
    struct stat info {};
    // The stat does not follow links, so a symbolic link itself is seen. When fstatat fails, e.g.
    // for a missing name, nothing is removed. An existing folder is refused with EEXIST, and
    // anything else is unlinked.
    if (::fstatat(parent, path.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(info.st_mode)) throw SystemError(EEXIST, shown(path));
    if (::unlinkat(parent, path.back().c_str(), 0) != 0) throw_errno(shown(path));
  }

  std::string root_path_;
  Fd root_;
  std::vector<Created> created_;
};

// Reads headers and data blocks of one archive and tracks how far the current member's data has
// been delivered, which is how holes in sparse members are detected. start_member must be called
// before the first next_block of each member, because written_ carries over from the previous one.
class ArchiveReader {
 public:
  ArchiveReader(const std::string& source_path, ArchiveFormat format)
      : reader_(archive_read_new()), source_path_(source_path) {
    if (!reader_) throw Error(ErrorKind::Runtime, "could not allocate an archive reader");
    // Zip enables only the zip format, with no filters. Tar enables every compression filter plus
    // the tar and GNU tar formats.
    if (format == ArchiveFormat::Zip) {
      archive_read_support_format_zip(reader_.get());
    } else {
      archive_read_support_filter_all(reader_.get());
      archive_read_support_format_tar(reader_.get());
      archive_read_support_format_gnutar(reader_.get());
    }
    // Opened here so that a missing or unreadable file reports its errno.
    file_ = Fd(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file_.get() < 0) throw_errno(source_path);
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) throw_errno(source_path);
    if (S_ISDIR(info.st_mode)) throw SystemError(EISDIR, source_path);
    // The on-disk size scales the expansion limit in extract_archive.
    size_ = static_cast<uint64_t>(info.st_size);
    // libarchive reads 64 KiB at a time from the descriptor, which stays owned by file_.
    check(archive_read_open_fd(reader_.get(), file_.get(), 64 * 1024));
  }

  uint64_t size() const { return size_; }

  // The next member, or nullptr at the end of the archive.
  archive_entry* next() {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader_.get(), &entry);
    if (status == ARCHIVE_EOF) return nullptr;
    check(status);
    return entry;
  }

  // The next block of the current member's data; empty at its end.
  std::string_view next_block() {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader_.get(), &buffer, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    check(status);
    // An offset ahead of what was delivered means a hole. For example, after 4096 bytes a block at
    // offset 12288 leaves a gap of 8192.
    if (offset != static_cast<la_int64_t>(written_)) {
      // Sparse members: the gap is returned as zeros by the caller's seek.
      sparse_gap_ = static_cast<uint64_t>(offset) - written_;
    }
    written_ = static_cast<uint64_t>(offset) + size;
    return {static_cast<const char*>(buffer), size};
  }

  // Hands out the pending gap and clears it, so each hole is skipped and counted once.
  uint64_t take_sparse_gap() { return std::exchange(sparse_gap_, 0); }
  void start_member() { written_ = 0; }

 private:
  void check(int status) {
    // Warnings pass; any status below ARCHIVE_WARN throws with libarchive's message.
    if (status >= ARCHIVE_WARN) return;
    const char* text = archive_error_string(reader_.get());
    throw Error(ErrorKind::InvalidArgument, text ? text : "damaged archive");
  }

  std::unique_ptr<archive, ArchiveDeleter> reader_;
  std::string source_path_;
  Fd file_;
  uint64_t size_ = 0;
  uint64_t written_ = 0;
  uint64_t sparse_gap_ = 0;
};

// `total` runs across all members of the archive, so `limit` bounds their sum, not each member
// alone.
void write_member_data(ArchiveReader& reader, archive_entry* entry, int fd,
                       const std::string& shown, uint64_t& total, uint64_t limit) {
  reader.start_member();
  for (;;) {
    const std::string_view block = reader.next_block();
    const uint64_t gap = reader.take_sparse_gap();
    // The limit is checked before the block is written, so an oversized block never reaches the
    // disk.
    total += gap + block.size();
    if (total > limit) {
      throw refused("the archive expands beyond " + std::to_string(limit) + " bytes");
    }
    if (gap > 0 && ::lseek(fd, static_cast<off_t>(gap), SEEK_CUR) < 0) throw_errno(shown);
    if (block.empty()) break;
    std::string_view rest = block;
    // write may store fewer bytes than asked, so the loop resumes after the part written. EINTR
    // retries the same rest.
    while (!rest.empty()) {
      const ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throw_errno(shown);
      }
      rest.remove_prefix(static_cast<size_t>(written));
    }
  }
  // A sparse member may end in a hole that no block covers: extend the file.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) throw_errno(shown);
  // Example: a member of size 10000 whose last block ends at 6000 leaves a 4000-byte hole. That
  // hole counts toward the total and is created by the ftruncate below.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
    total += static_cast<uint64_t>(archive_entry_size(entry) - end);
    if (total > limit) {
      throw refused("the archive expands beyond " + std::to_string(limit) + " bytes");
    }
  }
  // Taking the larger of the position and the recorded size also materialises a trailing hole
  // skipped by lseek with no data written after it.
  const off_t size =
      std::max<off_t>(end, archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0);
  if (::ftruncate(fd, size) != 0) throw_errno(shown);
}

// The UTF-8 name is preferred; when it is not available the raw name is used, which may still be
// null.
const char* member_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  return name ? name : archive_entry_pathname(entry);
}

}  // namespace

void check_links_stay_inside(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator entries(folder, error);
  if (error) throw SystemError(error.value(), folder);
  // increment with an error code takes the place of ++, so a failure during the walk surfaces as
  // SystemError.
  for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
    if (error) throw SystemError(error.value(), folder);
    if (!entries->is_symlink(error)) continue;
    const fs::path target = fs::read_symlink(entries->path(), error);
    if (error) throw SystemError(error.value(), entries->path().string());
    // Each link's path relative to `folder` is checked with the same components rule used during
    // extraction.
    check_link_target(split(entries->path().lexically_relative(folder).string()), target.string());
  }
  if (error) throw SystemError(error.value(), folder);
}

void extract_archive(const std::string& source_path, const std::string& destination,
                     ArchiveFormat format, const ExtractionLimits& limits) {
  // The writer is built before the try block, so a destination that cannot be opened throws with
  // nothing to undo.
  FolderWriter writer(destination);
  try {
    ArchiveReader reader(source_path, format);
    // With the defaults, a 100 MB archive may expand to 25 GB, while a 1 MB archive still gets the
    // 2 GiB floor.
    const uint64_t limit =
        std::max(limits.floor_bytes, reader.size() * limits.bytes_per_archive_byte);
    uint64_t total = 0, entries = 0;
    // Links are made last, so no member is ever written through one.
    std::vector<std::pair<Components, std::string>> symbolic_links;

    while (archive_entry* entry = reader.next()) {
      // Every header counts, including the skipped root entry.
      if (++entries > limits.max_entries) {
        throw refused("the archive holds more than " + std::to_string(limits.max_entries) +
                      " members");
      }
      const char* raw_name = member_name(entry);
      const std::string name = raw_name ? raw_name : "";
      const Components path = member_components(name);
      if (path.empty()) continue;  // the archive's own root, "./"
      const mode_t mode = archive_entry_perm(entry);

      // Hard links are handled before the file type. The target name passes the same rules as
      // member names and must already exist below the folder.
      if (const char* existing = archive_entry_hardlink(entry)) {
        const Components target = member_components(existing);
        if (target.empty()) throw refused("hard link '" + name + "' to the extraction folder");
        writer.hard_link(path, target);
        continue;
      }
      switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
          writer.make_directory(path, mode);
          break;
        case AE_IFREG: {
          Fd file = writer.create_file(path, mode);
          write_member_data(reader, entry, file.get(), writer.shown(path), total, limit);
          // Only the modification time is set; UTIME_OMIT keeps the access time. It is applied
          // after the data so the writes do not change it, and a futimens failure is ignored.
          if (archive_entry_mtime_is_set(entry)) {
            const timespec times[2] = {
                {0, UTIME_OMIT},
                {archive_entry_mtime(entry), static_cast<long>(archive_entry_mtime_nsec(entry))}};
            ::futimens(file.get(), times);
          }
          break;
        }
        case AE_IFLNK: {
          const char* target = archive_entry_symlink_utf8(entry);
          if (!target) target = archive_entry_symlink(entry);
          const std::string link_target = target ? target : "";
          // A bad target refuses the whole archive at once, before later members are extracted.
          check_link_target(path, link_target);
          symbolic_links.emplace_back(path, link_target);
          break;
        }
        default:
          // Devices, FIFOs and the like refuse the whole archive.
          throw refused("member '" + name + "' is a device or other special file");
      }
    }
    for (const auto& [path, target] : symbolic_links) writer.symbolic_link(path, target);
  } catch (...) {
    writer.undo();
    throw;
  }
}

}  // namespace orvane::core
