#pragma once

// The fault injector: a library loaded into the tool with LD_PRELOAD that makes chosen file
// calls fail, driven by these environment settings (read once, when the library loads):
//
//   TARNWICK_FAULT_CALL    which call fails: open (open, open64, openat, openat64, and the
//                          temporary files of mkostemp, mkstemp and their 64 forms), read, write,
//                          pread (pread, pread64), pwrite (pwrite, pwrite64), fdatasync, fsync,
//                          fstat (fstat, fstat64, __fxstat, __fxstat64, and fstatat, fstatat64
//                          and statx given an empty path) or lseek (lseek, lseek64). Unset:
//                          nothing fails.
//   TARNWICK_FAULT_NTH     the matching call that fails, counting from 1 (default 1).
//   TARNWICK_FAULT_REPEAT  "1": the Nth call and every Nth one after it fail, not only the Nth.
//   TARNWICK_FAULT_ERROR   EIO, ENOSPC, EINTR, EINVAL, EACCES, EROFS, EDQUOT, EFBIG, or "short":
//                          a read, write, pread or pwrite that moves at most
//                          TARNWICK_FAULT_SHORT_BYTES (default 1) of the bytes asked for; or
//                          "kill": the process is killed with SIGKILL at the call, before it is
//                          made (a kill -9 at an exact point); or "stop": the process stops
//                          (SIGSTOP) at the call, made as usual once it is continued (a test acts
//                          at an exact point meanwhile).
//   TARNWICK_FAULT_PATH    only calls on descriptors opened from a path holding this text count
//                          (for open: calls whose path holds it). A name opened relative to
//                          such a descriptor (openat) counts too, "." included, ".." not.
//                          Unset: every call counts.
//   TARNWICK_FAULT_LOG     a file to which one line is appended for every fdatasync and fsync,
//                          "<call> <fd> <matched 0|1> <result> <errno>", and for every fault
//                          made, "injected <call> <count>".
//
// The hooks are safe from any thread and allocate nothing.

#include <string_view>

namespace tarnwick::fault {

inline constexpr std::string_view CallSetting = "TARNWICK_FAULT_CALL";
inline constexpr std::string_view NthSetting = "TARNWICK_FAULT_NTH";
inline constexpr std::string_view RepeatSetting = "TARNWICK_FAULT_REPEAT";
inline constexpr std::string_view ErrorSetting = "TARNWICK_FAULT_ERROR";
inline constexpr std::string_view ShortBytesSetting = "TARNWICK_FAULT_SHORT_BYTES";
inline constexpr std::string_view PathSetting = "TARNWICK_FAULT_PATH";
inline constexpr std::string_view LogSetting = "TARNWICK_FAULT_LOG";

} // namespace tarnwick::fault
