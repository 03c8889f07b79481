#include "vellowen/ui/deleted_groups.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "vellowen/engine/scanner.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::ui {
namespace {

using engine::REL_SEP;

std::vector<std::string> parts_of(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto sep = rel.find(REL_SEP, start);
    parts.push_back(rel.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) return parts;
    start = sep + 1;
  }
}

// The folder path of rel's parent components [0, n).
std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += REL_SEP;
    out += parts[i];
  }
  return out;
}

// The deepest folder holding every file of the list (each has at least one folder).
std::string common_folder(const std::vector<DeletedFile>& files) {
  auto common = parts_of(files.front().entry.rel_path);
  common.pop_back();  // the file's own name
  for (const auto& file : files) {
    const auto parts = parts_of(file.entry.rel_path);
    std::size_t same = 0;
    while (same < common.size() && same + 1 < parts.size() && parts[same] == common[same]) ++same;
    common.resize(same);
  }
  return joined(common, common.size());
}

}  // namespace

std::vector<DeletedGroup> group_deleted(std::vector<DeletedFile> files) {
  // Newest first; deletions of one moment by path, so a group reads in a steady order.
  std::stable_sort(files.begin(), files.end(), [](const DeletedFile& a, const DeletedFile& b) {
    if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
    return a.entry.rel_path < b.entry.rel_path;
  });
  std::vector<DeletedGroup> groups;
  for (std::size_t start = 0; start < files.size();) {
    std::size_t end = start + 1;
    while (end < files.size() && files[end - 1].deleted_at - files[end].deleted_at <= BURST_GAP_SECONDS) ++end;

    // The burst's files by top-level folder, in order of their newest file; top-level files alone.
    std::vector<std::vector<DeletedFile>> clusters;
    std::map<std::string, std::size_t> by_top;
    for (std::size_t i = start; i < end; ++i) {
      const auto& rel = files[i].entry.rel_path;
      const auto sep = rel.find(REL_SEP);
      if (sep == std::string::npos) {
        clusters.push_back({files[i]});
        continue;
      }
      const auto [it, fresh] = by_top.emplace(rel.substr(0, sep), clusters.size());
      if (fresh) clusters.emplace_back();
      clusters[it->second].push_back(files[i]);
    }
    for (auto& cluster : clusters) {
      DeletedGroup group;
      if (cluster.size() > 1) group.folder = common_folder(cluster);
      group.deleted_at = cluster.front().deleted_at;
      for (const auto& file : cluster) group.bytes += file.entry.size;
      group.files = std::move(cluster);
      groups.push_back(std::move(group));
    }
    start = end;
  }
  return groups;
}

namespace {

// Whether a quarantined copy's file is back at its place in the sources, the same size and time:
// restored (or made again alike), so nothing is missing and the copy is not offered.
bool live_again(FileSystem& fsys, const Job& job, const engine::Entry& entry) {
  const auto place = engine::source_for(job, entry.rel_path);
  if (!place) return false;
  const auto found = fsys.status(winutil::epath(to_path(*place)), false);
  return found.exists() && found.info.kind == sysio::Kind::regular && found.info.size == entry.size &&
         static_cast<double>(found.info.mtime_ns) / 1e9 == entry.modified;
}

}  // namespace

std::vector<DeletedGroup> deleted_groups(FileSystem& fsys, const Job& job) {
  std::vector<DeletedFile> kept;
  for (auto& e : engine::deleted_items(fsys, job)) {
    if (live_again(fsys, job, e)) continue;
    const double at = e.deleted_at;
    kept.push_back({std::move(e), at});
  }
  return group_deleted(std::move(kept));
}

}  // namespace vellowen::ui
