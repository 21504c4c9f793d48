/*
 * Stops a download before it eats into the space that must stay free. Announced judges the whole
 * file before the start; Write judges each chunk against the last figures read, less the bytes
 * counted since, so statvfs need not run for every chunk. Both refuse through Fail, which throws.
 */
#include "ftp/DiskRoom.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "text/ByteSizes.h"
#include "text/Errors.h"

namespace kelvra {

namespace {
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kReadEvery = uint64_t{16} << 20;
}  // namespace

DiskFigures ReadDiskFigures(const std::string& folder) {
    struct statvfs v;
    if (statvfs(folder.c_str(), &v) != 0) throw FileError(folder, SystemReason(errno));
    return {uint64_t(v.f_blocks) * v.f_frsize, uint64_t(v.f_bavail) * v.f_frsize};
}

// The two bounds meet at 20 GiB: a 10 GiB disk keeps 1 GiB free, a 100 GiB one 5 GiB.
uint64_t DiskReserve(uint64_t fileSystemSize) {
    const uint64_t share = fileSystemSize / 20;
    return share > kGiB ? share : kGiB;
}

bool LeavesReserve(const DiskFigures& f, uint64_t more) {
    const uint64_t reserve = DiskReserve(f.size);
    // The first test keeps the unsigned subtraction from wrapping to a huge number when less than
    // the reserve is available.
    return f.available >= reserve && f.available - reserve >= more;
}

DiskGuard::DiskGuard(std::string folder, DiskFiguresFn figures)
    : folder_(std::move(folder)), figures_(figures ? std::move(figures) : ReadDiskFigures) {}

void DiskGuard::Read() {
    last_ = figures_(folder_);
    since_ = 0;
}

void DiskGuard::Fail(const DiskFigures& f, const std::string& why) const {
    throw InputError("the disk would be left with less than " +
                     HumanBytes(int64_t(DiskReserve(f.size))) + " free (" + why + ", " +
                     HumanBytes(int64_t(f.available)) + " free in " + folder_ +
                     "); make room there, then run it again");
}

void DiskGuard::Announced(int64_t bytes) {
    announced_ = bytes;
    Read();
    if (bytes >= 0 && !LeavesReserve(last_, uint64_t(bytes)))
        Fail(last_, "the file is " + HumanBytes(bytes));
}

void DiskGuard::Write(size_t n) {
    // Old figures don't refuse a chunk on their own: they are read anew first, as space may have
    // been freed meanwhile.
    if (since_ + n >= kReadEvery || !LeavesReserve(last_, since_ + n) || last_.size == 0) Read();
    if (!LeavesReserve(last_, since_ + n)) {
        const std::string sent = HumanBytes(int64_t(written_ + n));
        Fail(last_, announced_ >= 0 && written_ + n > uint64_t(announced_)
                        ? "the server sent " + sent + ", more than the " +
                              HumanBytes(announced_) + " it announced"
                        : "the download has reached " + sent);
    }
    since_ += n;
    written_ += n;
}

}  // namespace kelvra
