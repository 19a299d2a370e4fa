// The PC/SC calls of the smart-card reader watcher, confined to a few small
// functions over one reader table: list the readers with their card state,
// and wait (at most about 2 s) for a reader or card change, including readers
// that come or go. Result codes are PC/SC's, widened to 64 bits; 0 is success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quilla {

// Readers beyond this many are not listed.
inline constexpr uint32_t kQxMaxReaders = 32;

// The reader-name buffer, one reader-state record per listed reader plus one
// for the plug-and-play pseudo-reader, and the count of listed readers.
struct QxReaderTable;
struct QxReaderTableFree {
    void operator()(QxReaderTable* t) const;
};
using QxReaderTablePtr = std::unique_ptr<QxReaderTable, QxReaderTableFree>;

// A zero-filled table; empty when it cannot be allocated.
QxReaderTablePtr qx_table_new();

// A user-scope PC/SC context, its release, and the cancellation of a wait
// that runs on it (from another thread).
int64_t qx_establish(int64_t* context);
int64_t qx_release(int64_t context);
int64_t qx_cancel(int64_t context);

// Clears the table and lists the readers with their current state. "No
// readers" is no failure: 0 with a count of 0.
int64_t qx_readers(int64_t context, QxReaderTable* table);
// Waits up to 2000 ms for a change of a listed reader or of the reader set.
// A timeout is 0, like a change.
int64_t qx_wait(int64_t context, QxReaderTable* table);

uint32_t qx_count(const QxReaderTable* table);
std::string qx_name(const QxReaderTable* table, uint32_t index);
// 1 when a card is in reader `index`, else 0.
int qx_present(const QxReaderTable* table, uint32_t index);

// Takes reader names from a PC/SC multi-string (names ended by NUL, the list
// by an empty name) into the table, at most kQxMaxReaders; returns the count.
// qx_readers does this with what PC/SC lists.
uint32_t qx_take_names(QxReaderTable* table, std::string_view multiString);

}  // namespace quilla
