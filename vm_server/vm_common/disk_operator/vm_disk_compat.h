#ifndef DISK_OPERATOR_VM_DISK_COMPAT_H
#define DISK_OPERATOR_VM_DISK_COMPAT_H

// Interim stand-ins for the platform's memory, file, digest and inflation helpers, used only
// by the disk code until those land in zv_lib; every caller goes through here so the switch
// to ZvUtil / ZvFile / ZvCompress is one file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vm_disk_compat {

// Zero-filled block into *out: 0; 4 for size 0 or null out; 6 when memory runs out.
int Malloc(uint64_t size, char** out);
void Free(void* p);
bool IsZero(const char* buffer, uint64_t length);
std::string NumToStr(uint64_t value);
std::string NumToStrSigned(int64_t value);
std::string PtrToStr(const void* p);

// The open-mode codes of ZvFile::OpenFile; descriptors are close-on-exec. -1 on failure.
int OpenFile(const std::string& path, int mode);
int FileExist(const std::string& path);
// Loops until length bytes moved, retrying EINTR; stops early at end of file (reads).
// Answers the bytes moved, or -1.
int64_t Pread(int fd, char* buffer, uint64_t length, uint64_t offset);
int64_t Pwrite(int fd, const char* data, uint64_t length, uint64_t offset);
int64_t Read(int fd, char* buffer, uint64_t length);
int64_t Write(int fd, const char* data, uint64_t length);
bool Lseek64(int fd, uint64_t offset);

// Raw deflate (no header, 4 KiB window) into exactly out_length bytes: 0, else 1.
int ZLibDecompress(char* out, uint64_t out_length, const char* in, uint64_t in_length);

// Runs argv without a shell, standard output captured; 0 when it ran (whatever its status),
// 86 when it could not be started.
int RunCapture(const std::vector<std::string>& argv, std::string* output);

}  // namespace vm_disk_compat

#endif
