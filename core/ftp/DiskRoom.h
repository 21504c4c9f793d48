// DiskRoom: the free space a download must leave on the local file system,
// max(1 GiB, 5% of its size), judged from statvfs figures, and the guard a
// download writes through. Pure functions and a plain value used by one
// thread; the guard throws InputError "the disk would be left with less than
// ..." when the next bytes would leave less.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvra {

// A file system's size and the bytes an unprivileged writer may still take.
struct DiskFigures {
    uint64_t size = 0;
    uint64_t available = 0;
};
// Reads the figures of the file system that holds folder (statvfs). Throws
// FileError naming folder when the system can't give them.
DiskFigures ReadDiskFigures(const std::string& folder);
using DiskFiguresFn = std::function<DiskFigures(const std::string& folder)>;

// What must stay free: max(1 GiB, 5% of the file system).
uint64_t DiskReserve(uint64_t fileSystemSize);
// Whether writing more bytes keeps the reserve free.
bool LeavesReserve(const DiskFigures& figures, uint64_t more);

// Strict: a server may send more than it announced, without end; every
// chunk of a download passes here before it is written, and the figures
// are read again each 16 MiB and whenever the bytes counted since would
// reach the reserve.
class DiskGuard {
public:
    DiskGuard(std::string folder, DiskFiguresFn figures);
    // Before the download: the announced size (-1: none) must fit.
    void Announced(int64_t bytes);
    // Before writing n more bytes.
    void Write(size_t n);

private:
    [[noreturn]] void Fail(const DiskFigures& f, const std::string& why) const;
    void Read();
    std::string folder_;
    DiskFiguresFn figures_;
    DiskFigures last_;
    uint64_t since_ = 0;    // bytes written since last_ was read
    uint64_t written_ = 0;  // bytes of the download so far
    int64_t announced_ = -1;
};

}  // namespace kelvra
