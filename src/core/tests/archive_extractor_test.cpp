/*
 * Exercises archive extraction end to end. Each test writes real zip or gzipped tar files with
 * libarchive's writer, extracts them into an empty destination inside a per-test work folder, and
 * compares the sorted listing of what landed. Hostile cases cover members whose names or links
 * leave the destination, special files, size and entry limits, and damaged, mistyped or missing
 * archives. Every failure must leave the destination empty. The last test checks detecting and
 * lifting a lone top folder.
 */
#include "core/common/data_interface/archive_extractor.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/common/data_interface/directory_tree.hpp"
#include "core/common/system_error.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

// hard_link makes link the name of an earlier member whose content this entry shares; otherwise
// link is read only for AE_IFLNK.
struct Member {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link;  // symlink target, or the hard link's member
  bool hard_link = false;
};

// Writes an archive with libarchive's own writer, so members may be as
// hostile as a test needs.
void write_archive(const std::string& path, ArchiveFormat format,
                   const std::vector<Member>& members) {
  archive* writer = archive_write_new();
  if (format == ArchiveFormat::Zip) {
    archive_write_set_format_zip(writer);
  } else {
    // Tar archives are written as restricted pax behind a gzip filter, matching the .tar.gz names
    // the tests give them.
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  }
  // ASSERT inside a void helper returns from the helper only, but it still marks the calling test
  // failed.
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_filetype(entry, member.type);
    archive_entry_set_perm(entry, member.type == AE_IFDIR ? 0755 : 0644);
    if (member.type == AE_IFLNK) archive_entry_set_symlink(entry, member.link.c_str());
    if (member.hard_link) archive_entry_set_hardlink(entry, member.link.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << member.name;
    if (!member.data.empty()) archive_write_data(writer, member.data.data(), member.data.size());
    archive_entry_free(entry);
  }
  // Closing finishes the archive, writing zip's central directory and the gzip trailer.
  archive_write_close(writer);
  archive_write_free(writer);
}

class ArchiveExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_private_directory("/tmp", "orvane_archive_test_");
    destination_ = work_ + "/out";
    ASSERT_EQ(::mkdir(destination_.c_str(), 0700), 0);
  }
  void TearDown() override { remove_tree_quietly(work_); }

  // Lists every path below root, relative and sorted. Links are listed but not walked into, so a
  // link that leads out cannot add outside entries.
  std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      names.push_back(it->path().lexically_relative(root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string read(const std::string& path) {
    // Opening follows symbolic links, so reading a link gives its target's bytes.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::string work_, destination_;
};

TEST_F(ArchiveExtractorTest, ExtractsFilesFoldersAndLinksThatStayInside) {
  const std::string zip = work_ + "/model.zip";
  // A leading "./" and a doubled slash must be normalised away, and a folder member given with a
  // trailing slash must become model/variables.
  write_archive(zip, ArchiveFormat::Zip,
                {{"./model//saved_model.pb", "graph"}, {"model/variables/", "", AE_IFDIR}});
  extract_archive(zip, destination_, ArchiveFormat::Zip);
  EXPECT_EQ(tree(destination_),
            std::vector<std::string>({"model", "model/saved_model.pb", "model/variables"}));
  remove_tree_quietly(destination_ + "/model");

  const std::string archive = work_ + "/model.tar.gz";
  // Seen from model/variables, the link up resolves ../saved_model.pb to model/saved_model.pb, and
  // copy is a hard link to that file; both stay inside.
  write_archive(archive, ArchiveFormat::Tar,
                {{"model/", "", AE_IFDIR},
                 {"model/saved_model.pb", "graph"},
                 {"model/variables/variables.index", "index"},
                 {"model/variables/up", "", AE_IFLNK, "../saved_model.pb"},
                 {"model/copy", "", AE_IFREG, "model/saved_model.pb", true}});
  extract_archive(archive, destination_, ArchiveFormat::Tar);
  EXPECT_EQ(
      tree(destination_),
      std::vector<std::string>({"model", "model/copy", "model/saved_model.pb", "model/variables",
                                "model/variables/up", "model/variables/variables.index"}));
  EXPECT_EQ(read(destination_ + "/model/variables/up"), "graph");
  EXPECT_EQ(read(destination_ + "/model/copy"), "graph");
}

TEST_F(ArchiveExtractorTest, RefusesHostileMembersAndLeavesNothingBehind) {
  // Every case ends in a member that leaves the destination by name, link or link chain, or that
  // is a device or FIFO. Where a good member is written first, it shows that earlier output is
  // removed too.
  const std::vector<std::vector<Member>> hostile = {
      {{"good", "1"}, {"../evil", "x"}},
      {{"good", "1"}, {"/tmp/evil", "x"}},
      {{"good", "1"}, {"a/../../evil", "x"}},
      {{"good/", "", AE_IFDIR}, {"good/link", "", AE_IFLNK, "../../evil"}},
      {{"link", "", AE_IFLNK, "/etc"}},
      // Each link alone stays inside; followed one after the other they leave.
      {{"p/q/b", "", AE_IFLNK, "../.."}, {"r", "", AE_IFLNK, "p/q/b/../../../evil"}},
      {{"good", "1"}, {"hard", "", AE_IFREG, "../evil", true}},
      {{"device", "", AE_IFCHR}},
      {{"fifo", "", AE_IFIFO}},
  };
  for (auto format : {ArchiveFormat::Zip, ArchiveFormat::Tar}) {
    for (size_t i = 0; i < hostile.size(); ++i) {
      if (format == ArchiveFormat::Zip &&
          (hostile[i].back().hard_link || hostile[i].back().type == AE_IFCHR ||
           hostile[i].back().type == AE_IFIFO)) {
        continue;  // zip cannot hold these
      }
      const std::string archive = work_ + "/hostile" + std::to_string(i);
      write_archive(archive, format, hostile[i]);
      EXPECT_THROW(extract_archive(archive, destination_, format), Error) << i;
      // This is checked after each case, because the next one extracts into the same destination.
      EXPECT_TRUE(tree(destination_).empty()) << i;
    }
  }
  // ../evil, a/../../evil and the link good/link to ../../evil all point at work_/evil, one level
  // above the destination.
  EXPECT_FALSE(fs::exists(work_ + "/evil"));
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

TEST_F(ArchiveExtractorTest, RefusesArchivesThatExpandBeyondTheLimits) {
  const std::string archive = work_ + "/big.tar.gz";
  // Two members of 3000 zero bytes expand to 6000 bytes in all.
  write_archive(archive, ArchiveFormat::Tar,
                {{"a", std::string(3000, '\0')}, {"b", std::string(3000, '\0')}});
  ExtractionLimits limits;
  limits.floor_bytes = 5000;
  limits.bytes_per_archive_byte = 1;
  EXPECT_THROW(extract_archive(archive, destination_, ArchiveFormat::Tar, limits), Error);
  EXPECT_TRUE(tree(destination_).empty());

  // With a 6000-byte floor the content fits, so from here only the entry count decides.
  limits.floor_bytes = 6000;
  limits.max_entries = 1;
  EXPECT_THROW(extract_archive(archive, destination_, ArchiveFormat::Tar, limits), Error);
  limits.max_entries = 2;
  extract_archive(archive, destination_, ArchiveFormat::Tar, limits);
  EXPECT_EQ(tree(destination_), std::vector<std::string>({"a", "b"}));
}

TEST_F(ArchiveExtractorTest, DamagedOrMissingArchivesFailCleanly) {
  const std::string archive = work_ + "/model.tar.gz";
  write_archive(archive, ArchiveFormat::Tar,
                {{"first", std::string(100000, 'a')}, {"second", std::string(100000, 'b')}});
  // Halving the file cuts the gzip stream partway through the members; anything written before the
  // damage is found must be gone.
  fs::resize_file(archive, fs::file_size(archive) / 2);
  EXPECT_THROW(extract_archive(archive, destination_, ArchiveFormat::Tar), Error);
  EXPECT_TRUE(tree(destination_).empty());
  // A tar is not a zip.
  write_archive(archive, ArchiveFormat::Tar, {{"first", "x"}});
  EXPECT_THROW(extract_archive(archive, destination_, ArchiveFormat::Zip), Error);
  try {
    extract_archive(work_ + "/missing.zip", destination_, ArchiveFormat::Zip);
    FAIL();
  } catch (const SystemError& error) {
    EXPECT_EQ(error.code(), ENOENT);
  }
}

TEST_F(ArchiveExtractorTest, LiftsTheSingleTopFolder) {
  ASSERT_EQ(::mkdir((destination_ + "/top").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((destination_ + "/top/inner").c_str(), 0700), 0);
  // A hidden entry checks that dot-files are lifted along with the rest.
  std::ofstream(destination_ + "/top/.hidden") << "h";
  EXPECT_TRUE(holds_single_folder(destination_));
  move_folder_contents_to_root(destination_);
  EXPECT_EQ(tree(destination_), std::vector<std::string>({".hidden", "inner"}));
  // The destination now holds two entries, .hidden and inner, so there is no single folder left.
  EXPECT_FALSE(holds_single_folder(destination_));

  // An empty top folder takes the folder itself with it.
  const std::string lone = work_ + "/lone";
  ASSERT_EQ(::mkdir(lone.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((lone + "/empty").c_str(), 0700), 0);
  move_folder_contents_to_root(lone);
  EXPECT_FALSE(fs::exists(lone));

  // A link to a folder is not a folder to lift.
  const std::string linked = work_ + "/linked";
  ASSERT_EQ(::mkdir(linked.c_str(), 0700), 0);
  // The link points at a real folder, yet holds_single_folder must judge the link itself.
  ASSERT_EQ(::symlink(destination_.c_str(), (linked + "/link").c_str()), 0);
  EXPECT_FALSE(holds_single_folder(linked));
}

}  // namespace
}  // namespace orvane::core
