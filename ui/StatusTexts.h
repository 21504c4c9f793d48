// The texts the Actions window shows about work in progress and work done:
// sizes in binary units, the progress of Prepare and of an apply, and the
// status line after an apply. Pure functions; nothing here fails.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace kelvra::ui {

// HumanBytes as a QString: "512 B", "1.5 KiB", "3.2 MiB", "2.00 GiB".
QString FormatBytes(int64_t bytes);
// "under 1 s", "3 s", "2 min 5 s", "1 h 4 min".
QString FormatDuration(int64_t milliseconds);

// Prepare's busy text: "Reading the remote tree: 12 folders" or "Reading
// the local tree: 340 entries".
QString ReadingText(bool remote, int64_t count);

// One moment of an apply: entry index (0-based) of count with its path, the
// bytes of the apply's files done so far and in all (-1 when unknown), and
// the time since the apply began.
struct ApplyProgress {
    int index = 0;
    int count = 0;
    QString path;
    int64_t done = 0;
    int64_t total = -1;
    int64_t elapsedMs = 0;
    int others = 0;  // other transfers running at the same time
};
// "Entry 2 of 9: /img/photo.jpg", with " and 2 more" for others running
QString ProgressEntryText(const ApplyProgress& p);
// "1.2 MiB of 4.0 MiB, 2.1 MiB/s, 2 s left"; the rate and the time left only
// once something has moved, the time left only with a known total.
QString ProgressBytesText(const ApplyProgress& p);

enum class ApplyEnd { Done, Stopped, Error };
// The status line under the list after an apply: "Check-out done: 14
// entries in 3 s", "Check-in stopped: 3 of 9 entries done", "Check-out
// ended by an error: 3 of 9 entries done"; with failed entries, "; 2
// entries failed" and "; 1 conflict left" follow (or stand alone after an
// apply that did nothing else).
// The status line after a Prepare: "CheckOut: 348 entries, 12.3 MiB to
// download, 2 conflicts" ("CheckIn: ... to upload"); the bytes are those of
// the files to transfer, left out when none; the conflicts when there are.
QString PrepareSummaryText(bool checkout, int entries, int64_t bytes, int conflicts);

// The first few of names joined by ", ", then " and N more".
QString NameSome(const QStringList& names, int few);

QString ApplyStatusText(bool checkout, ApplyEnd end, int done, int total, int failed, int conflicts,
                        int64_t elapsedMs);

}  // namespace kelvra::ui
