// Renames at the source, followed in the mirror. When a pass finds a file gone from one path of a
// job and the same file (device, inode, size and modification time) at another path of the job,
// as after a file was renamed or a folder moved or renamed, the mirror copy is renamed to match
// instead of copied afresh while the old copy goes to the quarantine. A folder that moved whole is
// one rename of its mirror folder. Anything that does not match exactly, or whose rename fails, is
// left to the plan: copied and removed as any other change.
//
// Durability as for copies: a rename is on the disk before its rows are rewritten (the old row
// forgotten, the new one "ok"), made so either by syncing its folders in an order that never loses
// the entry (a new folder's own entry, then the folder it arrived in, then the one it left) or, on
// a volume that can be flushed whole, by one flush after a group of renames. A power cut before the
// rows are rewritten leaves the old row "ok" with its source gone (a removal cut short: the next
// pass's removal finds nothing left to take) and the new path's file in the mirror with its content
// (adopted, or copied over itself with no version made), so the next pass ends with a complete
// mirror either way.
#pragma once

#include <cstddef>
#include <string>

#include "vellowen/engine/runner.h"
#include "vellowen/engine/scanner.h"

namespace vellowen::engine {

// Renames logged one by one in a pass; the rest are told in one sentence with their count.
inline constexpr std::size_t MOVE_EVENTS = 20;

// For scan(), once it has read the job's rows: a job that mirrors deletions collects the new files
// whose identity is on a row that is "ok" now (ScanResult::collect_new, move_ids).
void prepare_move_candidates(const Job& job, ScanResult& result);

// For reconcile_one, about a file it queued as pending: kept in result.new_files when the result
// collects them, the file has an identity and (in a full scan) that identity is in move_ids.
void note_new_file(ScanResult& result, const std::string& rel_path, const std::string& src_path,
                   const sysio::FileInfo& status);

// The full pass, after its scan and before its plan. Each vanished "ok" row whose identity, size
// and time belong to exactly one file the scan queued as new (and to no other vanished row) is a
// move; on a source whose file system may renumber files (FileSystem::stable_file_ids) only once
// the mirror copy's bytes are found equal to the new file's. Each move is carried out (see the
// header) and its row leaves scanned.vanished; a move whose rename failed stays there, to be
// copied and removed, and is counted in scanned.moved_elsewhere. Nothing happens for a job that
// does not mirror deletions or a scan that did not complete. Database errors pass to the caller;
// file-system failures never do. The cancel flag and the thread's stop token are asked before each
// rename.
// dest: the pass's destination; its flushes go through it, and a destination that is no longer
// the one the pass began with records nothing more (report.offline is set).
void follow_moves(FileSystem& fsys, const Job& job, Database& db, ScanResult& scanned, RunReport& report,
                  const CancelFlag& cancel, bool folds_case, PassDestination& dest);

// The targeted pass, after its plan: the same between the plan's deletions and its new files
// (Plan::new_files). Moved files leave the plan's deletions and copies (which are queued again).
void follow_moves(FileSystem& fsys, const Job& job, Database& db, Plan& plan, RunReport& report,
                  const CancelFlag& cancel, bool folds_case, PassDestination& dest);

}  // namespace vellowen::engine
