// Extraction of zip and tar archives into a folder, member by member, without
// ever writing outside that folder: absolute members, members with ".."
// components, links that lead outside, device and other special files and
// archives that expand beyond the limits are refused. A refused or damaged
// archive leaves nothing of what this call wrote behind.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::core {

enum class ArchiveFormat {
  Zip,  // ZIP only
  Tar,  // tar, compressed with anything the reader recognises, or not at all
};

struct ExtractionLimits {
  // The archive may expand to the larger of these two bounds.
  uint64_t floor_bytes = 2ull << 30;      // 2 GiB, whatever the archive's size
  uint64_t bytes_per_archive_byte = 250;  // ... or this many times its own size
  uint64_t max_entries = 1'000'000;
};

// Extracts every member of the archive at `source_path` into the existing
// folder `destination`. Throws SystemError for file-system failures (the
// archive missing, a write failing) and Error for a damaged or refused archive;
// in both cases the entries this call created are removed again.
void extract_archive(const std::string& source_path, const std::string& destination,
                     ArchiveFormat format, const ExtractionLimits& limits = {});

// Checks every symbolic link below `folder` (links are not followed) against
// `folder` itself, by the rule extraction applies to link members. Extracted
// links are checked against the extraction folder; a caller that then moves
// a subfolder's contents up (the single-folder lift) checks that subfolder
// first, since a link that climbed to the extraction folder would climb out
// of it after the move. Throws Error naming the first link that leaves.
void check_links_stay_inside(const std::string& folder);

}  // namespace orvane::core
