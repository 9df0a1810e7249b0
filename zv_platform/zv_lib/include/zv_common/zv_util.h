#ifndef ZV_COMMON_ZV_UTIL_H
#define ZV_COMMON_ZV_UTIL_H

#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace Json {
class Value;
}
class ZvBitmap;

// General static functions used everywhere; no state, no instances.
class ZvUtil {
public:
    // ---- strings, numbers, paths, sleeps, memory, shell quoting ----

    // Sleeps; each returns 0.
    static int ZvSleep(unsigned int seconds);
    static int ZvMilliSleep(unsigned int ms);
    static int ZvMilliSleep64(long ms);

    // A zero-filled block of size bytes: 4 for size 0 or a null out, 6 when none is had.
    static int Malloc(int size, char** out);
    static void Free(void* p);
    static int Strncpy(char* dst, const char* src, unsigned int n);
    static int Memcpy(void* dst, const void* src, unsigned int n);
    // Eight bytes at a time; a length of 0 or less is true.
    static bool IsZero(const unsigned char* buf, int len);
    // Equality only, no ordering; a length of 0 or less is true.
    static bool MemCmp(const unsigned char* a, const unsigned char* b, int len);

    // -1 when formatting fails, else 0 (also when the text was cut to fit).
    static int Snprintf(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // At most 1023 characters; "" when formatting fails.
    static std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // "%.2f B" .. "%.2f EB" in powers of 1024.
    static std::string GetCapacityFromBytes(long bytes);
    // "0x" and lower-case hex digits; "0" for null.
    static std::string ValueToAddress(const void* p);

    // Plain decimal text of any number (enumerations print as their integer).
    template <typename T>
    static std::string NumToStr(T value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }

    // One number read from the start of text (after white space); the rest is ignored. No number
    // gives 0; out of range gives the type's largest (or smallest) value.
    template <typename T>
    static T StrToNum(const std::string& text) {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        T value{};
        in >> value;
        return value;
    }

    // Appends the pieces between occurrences of pattern; an empty piece becomes " ", an empty
    // rest is dropped. False (nothing appended) for an empty text or pattern.
    static bool SplitStringByPattern(std::string text, std::string pattern, std::vector<std::string>& pieces);
    // The same over wide strings, except that empty pieces are skipped.
    static bool SplitStringByPattern(std::wstring text, std::wstring pattern, std::vector<std::wstring>& pieces);
    // Overlapping occurrences count. 4 for an empty text or pattern or a null count.
    static int GetPatternNum(const std::string& text, const std::string& pattern, int* count);

    // Both '/' and '\\' separate components.
    static std::string BaseName(const std::string& path);
    static std::string DirName(const std::string& path);
    static std::string EraseRightSlash(std::string path);
    static std::string EraseRepeatSlash(const std::string& path);
    static std::string BackslashToSlash(const std::string& text);
    static std::string SlashToBackslash(const std::string& text);

    static std::string EraseLineBreak(const std::string& text);
    static std::string EraseSpace(const std::string& text);
    static std::string EraseLineBreakAndSpace(const std::string& text);
    static std::string EraseBrackets(const std::string& text);
    static std::string Trim(const std::string& text);
    static std::string ToUpper(const std::string& text);
    static std::string ToLower(const std::string& text);

    // Inserted text is never searched again; an empty from leaves text as it is.
    static std::string ReplaceStringAllDistinct(const std::string& text, const std::string& from,
                                                const std::string& to);
    // Removes every blank, ':' and '-'; always 0.
    static int HandleTimepointTime(const std::string& text, std::string* out);

    static unsigned char ToHex(unsigned char v);
    static unsigned char FromHex(unsigned char c);
    static std::string UrlEncode(const std::string& text);
    // "" when a '%' has fewer than two characters after it.
    static std::string UrlDecode(const std::string& text);

    // The one quoting form for values spliced into a /bin/sh command line: the value in single
    // quotes, each ' inside written as '\''. The shell reads the result back as exactly the value.
    static std::string ShellQuote(const std::string& value);

    // ---- end strings ----

    // ---- shell execution and host facts ----

    // Every form runs the text unchanged as one /bin/sh command line. Children start with an empty
    // signal mask and default signal dispositions and inherit no descriptor above 2.

    // Most bytes one captured output may hold. Tools and peers answer in texts far below this; a
    // run that writes more (or never stops) is ended and refused with kOutputTooLarge, so what a
    // tool or host writes never decides how much memory the daemon takes.
    static constexpr size_t kOutputMax = 16u * 1024u * 1024u;
    static constexpr int kOutputTooLarge = 367;

    // Runs the line and stores its raw wait status (-1 when no shell can be started): 0, or 4.
    static int ZvDoSystemCommand(const std::string& command, int* status);
    // Captures standard output (standard error is not captured); the exit status is not looked at:
    // 0, 4 (empty text or null pointer), 86 (the line cannot be started), kOutputTooLarge (output
    // left empty). Every capturing form below keeps to kOutputMax the same way.
    static int ZvDoSystemCommandWithDetail(const std::string& command, std::string* output);
    // A program run without a shell, each element of args one argument (args[0] searched on PATH
    // when it holds no "/"); standard output as ZvDoSystemCommandWithDetail captures it, exit status
    // not looked at: 0, 4 (no program or null output), 86 (the program cannot be started).
    static int ZvDoProgramWithDetail(const std::vector<std::string>& args, std::string* output);
    // The same, also storing the raw wait status (-1 when the program did not start), for callers
    // that act on the tool's exit status.
    static int ZvDoProgramWithDetail(const std::vector<std::string>& args, std::string* output, int* status);
    // The same, one element per piece: a line with its line break, at most 1023 bytes.
    static int ZvDoSystemCommandWithDetail(const std::string& command, std::vector<std::string>* lines);
    // The text form that also stores the raw wait status (-1 when the line did not start): for
    // callers that must tell a tool's failure from an empty or partial answer.
    static int ZvDoSystemCommandWithDetail(const std::string& command, std::string* output, int* status);
    // The text form with a time limit, for tools that can hang in the kernel (an umount of a dead
    // NFS server): 0 with the output and raw wait status, 4, 86, or 3267 when the line had not
    // ended after seconds: its process group is killed and the caller returns at once.
    static int ZvDoSystemCommandWithDeadline(const std::string& command, int seconds, std::string* output,
                                             int* status);
    // 0 when the wait status is 0, 1 otherwise, 4 for an empty text.
    static int ZvDoSystemCommandCloseFd(const std::string& command);
    // True only when the line ended normally with exit code 0.
    static bool ZvDoSystemCheckExitStatus(const std::string& command);
    // Closes descriptors 3 .. soft limit - 1 of the calling process; meant for a fresh child.
    static int ZvCloseAllFd();
    // Appends standard output: 1 after the line ran, 0 for empty text, null pointer, no start or an
    // output past kOutputMax (nothing appended).
    static int DoShellCommand(std::string command, std::string* output);

    static std::string GetHostName();
    static std::string GetOSType();
    static std::string GetOSVersion();
    static std::string GetOsMachineGUID();
    static std::string GetSMBIOSUUID();
    static int GetProcessId();
    static std::string GetProcessType();
    // Appends the host's addresses except those of "lo" and link-local IPv6 ones: 0, or 4.
    static int GetLocalIpList(std::vector<std::string>* ipv4_list, std::vector<std::string>* ipv6_list);
    static int ZvOSEnvInit();
    static void ZvOSEnvCleanup();

    // ---- end shell ----

    // ---- identifiers and digests ----

    // Uuid texts are 36 lower-case characters, 8-4-4-4-12.
    static std::string GenerateUuidString();
    // 0 when text is a uuid text (16 bytes written to uu), 1 otherwise.
    static int UuidParse(const std::string& text, unsigned char* uu);
    static std::string UuidUnparse(unsigned char* uu);

    // MD5 text (32 lower-case digits) of len bytes; "" for null data or len <= 0.
    static std::string Md5(const unsigned char* data, int len);
    static std::string Md5(const char* data, int len) {
        return Md5(reinterpret_cast<const unsigned char*>(data), len);
    }
    static std::string Md5ToUuid(const std::string& md5);
    static void Md5StringToInt64(const std::string& md5, long* high, long* low);
    static std::string Int64ToMd5String(long high, long low);
    // MD5 of a file by the md5sum tool: 0, 1 (no digest), 4, or the shell runner's code.
    static int CalFileMd5(const std::string& path, std::string* md5);

    // Lower-case hexadecimal digests: 0, 4 (null data or out, size 0), 6 (size negative).
    static int Sha512(const char* data, int size, std::string* out);
    static int Sha256(const char* data, int size, std::string* out);

    // The reflected CRC-32 table step without inversions, and the standard CRC-32 (as zlib's).
    static unsigned int EfiCrc32(const void* buf, unsigned long len, unsigned int crc);
    static unsigned int EfiCrc32Wrapper(const void* buf, unsigned long len);
    // The number of one bits.
    static int IncrementalConversion(int value);

    // ---- end identifiers ----

    // ---- addresses, JSON getters, text encodings ----

    // The classic reader on the text up to its first NUL; false when it is no JSON.
    static bool ParseJson(const std::string& json, Json::Value* root);
    // One member of a JSON object. 4 for an empty key or a null output, 28 when the member is
    // missing (logged), 119 when the member cannot be converted to the asked kind, 0 otherwise.
    static int GetValueInJsonValue(const Json::Value& root, const std::string& key, std::string* value);
    static int GetBoolValueInJsonValue(const Json::Value& root, const std::string& key, bool* value);
    static int GetJsonValueInJsonValue(const Json::Value& root, const std::string& key, Json::Value* value);
    // The same on a JSON text read up to its first NUL; 25 when it does not parse.
    static int GetValueInJsonString(const std::string& json, const std::string& key, std::string* value);
    static int GetBoolValueInJsonString(const std::string& json, const std::string& key, bool* value);
    static int GetJsonArrayInJsonString(const std::string& json, const std::string& key, Json::Value* value);

    // IPv4 numbers are host order, the first dotted part in the most significant byte.
    static std::string NetmaskNumToStr(int length);
    static int NetmaskStrToNum(const std::string& mask);
    static int IpToNum(const std::string& ip, unsigned int* num);
    static int NumToIp(unsigned int num, std::string* ip);
    // The text with its first "::" widened by "0000:" groups to eight fields.
    static std::string GetFullIPv6Address(const std::string& ip);
    // Fills at most eight entries of groups (the caller's array of eight, zero-filled).
    static int Ipv6ToUint16Array(const std::string& ip, unsigned short* groups);
    // segment is "base/prefix"; 613 when it has no usable "/".
    static int CheckIpIsMatchedWithIpSegment(const std::string& ip, std::string segment, bool* matched);
    static int GetNetworkSegment(std::string ip, std::string mask, std::string* segment, int* index);
    static bool CheckNetmaskIsIllegel(const std::string& mask);

    // GBK <-> UTF-8 and UTF-8 -> "\uXXXX" escapes of its UCS-2 units, through iconv; 1 on any
    // conversion failure or an input or result beyond the 4096-byte limits.
    static int ZvGbkStringToUtf8String(std::string text, std::string* out);
    static int ZvUtf8StringToGBKString(std::string text, std::string* out);
    static int ZvUtf8StringToUnicodeString(std::string text, std::string* out);
    // Wide-character conversions convert nothing on this platform; they only check arguments.
    static int ZvMultiStringToWideString(std::string text, wchar_t** wide, int* length);
    static int ZvMultiStringToWideString(std::string text, std::wstring* wide);
    static int ZvMultiStringToWideStringAnsi(std::string text, std::wstring* wide);
    static int ZvWideStringToMultiString(const wchar_t* wide, int length, std::string* text);
    static int ZvWideStringToMultiStringAnsi(const wchar_t* wide, int length, std::string* text);
    static int ZvFreeWideString(wchar_t* wide);

    // ---- end addresses ----

    // ---- bitmap conversion and the zero-cluster digest ----

    // Sets bits of dst (initialised with at least dst_bits bits) from src: groups of source bits
    // OR-ed into one, or one source bit spread over a group. 4 for bad arguments, 498 when neither
    // count is a multiple of the other; dst is untouched on failure.
    static int ConvertBitmap(unsigned long src_bits, ZvBitmap* src, unsigned long dst_bits, ZvBitmap* dst);
    // The MD5 text of block_size zero bytes for the sizes 2^14 .. 2^23; 4 for any other size.
    static int GetDefaultZeroMd5(unsigned int block_size, std::string* md5);

    // ---- end bitmap conversion ----

    // ---- INI-style files ----

    // Readers see each line with every blank and tab removed ("[ DEFAULT ]" is "[DEFAULT]") and skip
    // "#" comments; keys match exactly. They append to the lists. A missing file reads as empty;
    // an existing file that cannot be read gives 86.
    static int GetConfigLineList(const std::string& path, std::vector<std::string>* lines);
    static int GetConfigSectionList(const std::string& path, std::vector<std::string>* sections);
    static int GetConfigKeyValueListOfSection(const std::string& path, const std::string& section,
                                              std::vector<std::string>* lines);
    static int GetConfigKeyListOfSection(const std::string& path, const std::string& section,
                                         std::vector<std::string>* keys);
    // 1 when the section or the key is missing.
    static int GetConfigValueOfKeyInSection(const std::string& path, const std::string& section,
                                            const std::string& key, std::string* value);
    // The value on the last line of the whole file with this key; empty when there is none.
    static int GetConfigValueOfKey(const std::string& path, const std::string& key, std::string* value);
    // Writers keep every other byte of the file and replace it atomically, keeping its mode and owner.
    static int SetConfigSection(const std::string& path, const std::string& section);
    // 1 when the section is missing (nothing written).
    static int SetConfigValueOfKeyInSection(const std::string& path, const std::string& section,
                                            const std::string& key, const std::string& value);
    static int DelConfigSection(const std::string& path, const std::string& section);

    // ---- end INI ----

    // ---- mounts, exports, downloads, certificate fingerprints, web data ----

    static int MountFilesystem(const std::string& source, const std::string& target, const std::string& type,
                               unsigned long flags, const std::string& data);
    static int UmountFilesystem(const std::string& target, int flags);
    static void SyncFileSystem();
    static int UmountDir(const std::string& directory);
    // Whether the directory is a mount point, asked through `timeout SECONDS mountpoint`.
    static int CheckFileSystemMounted(std::string directory, int seconds, bool* mounted);
    static int ExportNfs();
    // Withdraws every export whose path is exactly `path`.
    static int UnExportNfs(const std::string& path);
    // Downloads to a temporary name beside the destination, renamed over it on success.
    static int DownloadFile(const std::string& url, const std::string& destination);
    // SHA-1 fingerprint ("01:ab:...") of the certificate an HTTPS server presents.
    static int ZvGetThumbPrintOfHttps(const std::string& host, int port, std::string* fingerprint);
    // Plain text of a web-data text (Base64 of AES-256-CBC under the password passphrase).
    static int DecryptDataFromWeb(const std::string& text, std::string* out);

    // ---- end mounts ----
};

#endif
