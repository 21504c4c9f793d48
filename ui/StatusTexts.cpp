/*
 * Builds the status and progress texts from the numbers passed in, keeping no state between calls.
 * The longer texts are put together from the same pieces: FormatBytes for sizes, FormatDuration
 * for times and Count for most counted nouns. A part with nothing to say, such as an unknown total
 * or no conflicts, is left out.
 */
#include "StatusTexts.h"

#include "text/ByteSizes.h"

namespace kelvra::ui {

namespace {

// Only exactly 1 takes the singular: 0 gives "0 entries".
QString Count(int64_t n, const char* one, const char* many) {
    return QString("%1 %2").arg(n).arg(n == 1 ? one : many);
}

}  // namespace

QString FormatBytes(int64_t bytes) { return QString::fromStdString(HumanBytes(bytes)); }

QString FormatDuration(int64_t ms) {
    if (ms < 1000) return "under 1 s";
    // Rounded before the unit is chosen, so 59600 ms becomes 60 s and reads "1 min 0 s", never "60
    // s".
    const int64_t s = (ms + 500) / 1000;
    if (s < 60) return QString("%1 s").arg(s);
    if (s < 3600) return QString("%1 min %2 s").arg(s / 60).arg(s % 60);
    // Leftover seconds are cut off, not rounded: 3659 s reads "1 h 0 min".
    return QString("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
}

QString ReadingText(bool remote, int64_t count) {
    if (remote) return "Reading the remote tree: " + Count(count, "folder", "folders");
    return "Reading the local tree: " + Count(count, "entry", "entries");
}

QString ProgressEntryText(const ApplyProgress& p) {
    // The path is the last arg, so a "%1" inside a file name is not taken for a placeholder.
    QString text = QString("Entry %1 of %2: %3").arg(p.index + 1).arg(p.count).arg(p.path);
    if (p.others > 0) text += QString(" and %1 more").arg(p.others);
    return text;
}

QString ProgressBytesText(const ApplyProgress& p) {
    QString text = FormatBytes(p.done);
    if (p.total >= 0) text += " of " + FormatBytes(p.total);
    // Both must be above zero: elapsedMs divides here and rate divides below. With 1 MiB of 4 MiB
    // done in 500 ms the rate is 2 MiB/s, and the other 3 MiB take 1500 ms, shown as "2 s left".
    if (p.done > 0 && p.elapsedMs > 0) {
        const double rate = p.done * 1000.0 / static_cast<double>(p.elapsedMs);
        text += ", " + FormatBytes(static_cast<int64_t>(rate)) + "/s";
        // Fails for an unknown total (-1) and for one that done has overtaken, so the time left is
        // never negative.
        if (p.total >= p.done)
            text += ", " + FormatDuration(static_cast<int64_t>((p.total - p.done) * 1000.0 / rate)) +
                    " left";
    }
    return text;
}

QString PrepareSummaryText(bool checkout, int entries, int64_t bytes, int conflicts) {
    QString text = QString(checkout ? "CheckOut: " : "CheckIn: ") + Count(entries, "entry", "entries");
    if (bytes > 0) text += ", " + FormatBytes(bytes) + (checkout ? " to download" : " to upload");
    if (conflicts > 0) text += ", " + Count(conflicts, "conflict", "conflicts");
    return text;
}

QString NameSome(const QStringList& names, int few) {
    QString text = names.mid(0, few).join(", ");
    if (names.size() > few) text += QString(" and %1 more").arg(names.size() - few);
    return text;
}

QString ApplyStatusText(bool checkout, ApplyEnd end, int done, int total, int failed, int conflicts,
                        int64_t elapsedMs) {
    const QString what = checkout ? "Check-out" : "Check-in";
    QString text;
    switch (end) {
        case ApplyEnd::Done:
            // Leaves text empty, so the counts added below stand alone: 0 done and 2 failed reads
            // just "2 entries failed".
            if ((failed > 0 || conflicts > 0) && done == 0) break;
            text = what + " done: " +
                   (failed > 0 || conflicts > 0 ? QString("%1 of %2").arg(done).arg(total) + " entries"
                                                : Count(done, "entry", "entries")) +
                   " in " + FormatDuration(elapsedMs);
            break;
        case ApplyEnd::Stopped:
            text = what + QString(" stopped: %1 of %2 ").arg(done).arg(total) +
                   (total == 1 ? "entry" : "entries") + " done";
            break;
        case ApplyEnd::Error:
            text = what + QString(" ended by an error: %1 of %2 ").arg(done).arg(total) +
                   (total == 1 ? "entry" : "entries") + " done";
            break;
    }
    // The separator goes in only when something stands before it.
    auto add = [&text](const QString& part) { text += (text.isEmpty() ? "" : "; ") + part; };
    if (failed > 0) add(Count(failed, "entry", "entries") + " failed");
    if (conflicts > 0) add(Count(conflicts, "conflict", "conflicts") + " left");
    return text;
}

}  // namespace kelvra::ui
