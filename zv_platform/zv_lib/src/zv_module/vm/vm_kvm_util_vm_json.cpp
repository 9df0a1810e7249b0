// The VM JSON form: one table of keys per record drives both the writer and the reader.
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "vm_kvm_util_log.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// How a member travels: a JSON string with the text or the decimal number, a JSON number, a flag.
enum class Kind { kText, kIntText, kLongText, kULongText, kInt, kUInt, kBool };

// When the reader takes a key: always (an absent key clears the member), only when present, or
// (flavor_swap_size, rx_tx_factor) whenever `flavor_id` stands in the document.
enum class When { kAlways, kPresent, kWithFlavor };

// Where the reader takes a value differently from how it is written.
enum class Read {
    // Follows Kind: text and text numbers through TextOf, JSON numbers through Int32Of, flags
    // through FlagOf.
    kAsWritten,
    kIntText,        // numbers written as JSON numbers, read as text then number
    kLongTextLow32,  // read as a 64-bit text number, the low 32 bits kept
    kIntTextWidened  // read as a 32-bit text number, widened with its sign
};

// The pointer's type, picked when the table is built, tells reader and writer how to treat the
// field. A default-made Member is a null string pointer; it suits only keys that have both write
// and read_custom, since these are never visited.
template <typename Rec>
using Member = std::variant<std::string Rec::*, int32_t Rec::*, int64_t Rec::*, uint64_t Rec::*, uint32_t Rec::*,
                            bool Rec::*>;

// One key of a record's object. Nested objects and lists have their own code in `write` and
// `read_custom`, which is handed the key's value (null when absent) and whether it is present.
// Readers answer false for a value they refuse: the whole read then stops with 119.
template <typename Rec>
struct Key {
    // Used for writing and looked up first when reading.
    const char* name;
    // Matters for integer members only: it decides between a JSON number and decimal text. For
    // strings and flags the member's own type settles the form, whatever stands here.
    Kind kind;
    // Consulted by the reader alone; the writer does not look at it.
    When when;
    Member<Rec> member;
    // An override for integer members. String and flag members do not consult it.
    Read read = Read::kAsWritten;
    // Receives the whole object, not the key's slot, so it sets its own key and may also set none,
    // as the list writers do for an empty list.
    void (*write)(const Rec&, Json::Value*) = nullptr;
    // When set it replaces ReadMember entirely, so member, kind and read have no effect on reading
    // that key.
    bool (*read_custom)(const Json::Value& value, bool present, Rec*) = nullptr;
    const char* fallback = nullptr;  // an older key that carries the same member
};

// A vector and not a map because order counts: a key's reader may depend on a member that an
// earlier key has filled, as real_disk_format does on disk_type.
template <typename Rec>
using Table = std::vector<Key<Rec>>;

// ---- the reader's modes ----

bool TextOf(const Json::Value& v, std::string* out) {
    // Containers are refused up front, since asString would throw on them.
    if (v.isArray() || v.isObject()) {
        return false;
    }
    // Each scalar has one text form. Signed is tried before unsigned, so only values above the
    // int64_t maximum take the unsigned branch. A real without a fraction counts as an integer
    // here: 5.0 becomes "5", while 5.5 goes through asString.
    if (v.isNull()) {
        out->clear();
    } else if (v.isBool()) {
        *out = v.asBool() ? "true" : "false";
    } else if (v.isInt64()) {
        *out = ZvUtil::NumToStr(v.asInt64());
    } else if (v.isUInt64()) {
        *out = ZvUtil::NumToStr(v.asUInt64());
    } else {
        *out = v.asString();
    }
    return true;
}

// Accepts true, false, null and numbers, where any number but zero is true. Text is refused, so
// "true" in quotes stops the read.
bool FlagOf(const Json::Value& v, bool* out) {
    if (v.isNull()) {
        *out = false;
        return true;
    }
    if (v.isBool() || v.isNumeric()) {
        *out = v.asBool();
        return true;
    }
    return false;
}

// A number within 32 bits (a fraction cut toward zero), a flag as 1 or 0, null as 0.
bool Int32Of(const Json::Value& v, int32_t* out) {
    // Flags and null are settled first, so that the branches after this one deal with numbers
    // only.
    if (v.isNull() || v.isBool()) {
        *out = v.isBool() && v.asBool() ? 1 : 0;
        return true;
    }
    if (v.isInt()) {
        *out = v.asInt();
        return true;
    }
    // isDouble also holds for integers, so 3000000000, which is no int, arrives here and fails the
    // range test. 2.9 becomes 2 and -2.9 becomes -2.
    if (v.isDouble()) {
        double cut = std::trunc(v.asDouble());
        // The range is checked on the double before the cast, which would be undefined outside it.
        // Both 32-bit limits are exact in a double.
        if (cut >= std::numeric_limits<int32_t>::min() && cut <= std::numeric_limits<int32_t>::max()) {
            *out = static_cast<int32_t>(cut);
            return true;
        }
    }
    // Text ends here too: a kInt key accepts 5 but not "5", unlike the text-number kinds.
    return false;
}

// Goes through text so that 4096 and "4096" give the same number. The only refusal comes from
// TextOf, for an array or object; the conversion itself reports nothing.
template <typename T>
bool TextNumberOf(const Json::Value& v, T* out) {
    std::string text;
    if (!TextOf(v, &text)) {
        return false;
    }
    *out = ZvUtil::StrToNum<T>(text);
    return true;
}

// The member's value from v; v is null for an absent key.
template <typename Rec>
bool ReadMember(const Key<Rec>& key, const Json::Value& v, Rec* rec) {
    // visit calls the lambda with the pointer type that the key holds, and the constexpr branches
    // compile only the code that fits that type. All integer members share the last branch.
    return std::visit(
        [&](auto member) -> bool {
            // A reference into the record, so each path below writes straight to the member, in
            // some cases also when it then reports a refusal.
            auto& field = rec->*member;
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return TextOf(v, &field);
            } else if constexpr (std::is_same_v<T, bool>) {
                return FlagOf(v, &field);
            } else {
                // The overriding modes read into a fixed width first and convert to the member's
                // type afterwards; reading directly into the member would use its width instead.
                int32_t small = 0;
                int64_t wide = 0;
                bool ok = false;
                // The override is tested before the kind, which is why ipaddr_prefix, a kInt key,
                // accepts both 24 and "24".
                switch (key.read) {
                case Read::kIntText:
                case Read::kIntTextWidened:
                    ok = TextNumberOf(v, &small);
                    // Through int64_t so that the sign is carried: -1 read for a uint64_t member
                    // becomes 18446744073709551615. For an int32_t member the casts change
                    // nothing.
                    field = static_cast<T>(static_cast<int64_t>(small));
                    return ok;
                case Read::kLongTextLow32:
                    ok = TextNumberOf(v, &wide);
                    // The cast to uint32_t drops the upper half: 4294967297, which is 2^32 + 1, is
                    // kept as 1.
                    field = static_cast<T>(static_cast<uint32_t>(wide));
                    return ok;
                case Read::kAsWritten:
                    break;
                }
                // Both number kinds share Int32Of, so the accepted range is that of a signed
                // 32-bit integer, and null or an absent key gives 0.
                if (key.kind == Kind::kInt || key.kind == Kind::kUInt) {
                    ok = Int32Of(v, &small);
                    field = static_cast<T>(small);
                    return ok;
                }
                // The three text kinds end here, and the member's own type sets the width of the
                // conversion.
                return TextNumberOf(v, &field);
            }
        },
        key.member);
}

// Runs down the table, not down the document: keys the table does not know are ignored, and the
// document's key order has no influence. On a refusal the members read so far stay set.
template <typename Rec>
bool ReadRecord(const Table<Rec>& table, const Json::Value& object, Rec* rec) {
    // Null counts as an object without keys. That is how an absent nested record is read: its
    // kAlways members are cleared, and its kPresent members are left alone.
    if (!object.isNull() && !object.isObject()) {
        return false;
    }
    for (const Key<Rec>& key : table) {
        const char* name = key.name;
        bool present = object.isMember(name);
        // The older key is tried only when the current one is missing. With both present the
        // current one wins, even if its value is null.
        if (!present && key.fallback != nullptr && object.isMember(key.fallback)) {
            name = key.fallback;
            present = true;
        }
        // flavor_id is looked up in the same object, and its value does not matter. With it
        // present, an absent flavor_swap_size is still processed and is read from null instead of
        // being skipped.
        if ((key.when == When::kPresent && !present) ||
            (key.when == When::kWithFlavor && !object.isMember("flavor_id"))) {
            continue;
        }
        // Both arms are existing values, so this binds a reference and copies nothing. The object
        // is const here, so the lookup cannot add a key.
        const Json::Value& v = present ? object[name] : Json::Value::nullSingleton();
        // A custom reader also learns whether the key was there, which the value alone cannot
        // tell: an absent key and an explicit null both arrive as null.
        bool ok = key.read_custom != nullptr ? key.read_custom(v, present, rec) : ReadMember(key, v, rec);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The elements of a list value: an array's; none for a scalar or an empty object. A non-empty
// object is refused (null).
const Json::Value* ListElements(const Json::Value& v) {
    // Static, because callers get a pointer to it and go on using it after the return.
    static const Json::Value kNone(Json::arrayValue);
    if (v.isArray()) {
        return &v;
    }
    // {} and a scalar such as 5 both count as an empty list, but {"a":1} gives null, which the
    // callers turn into a refusal of the whole document.
    return v.isObject() && !v.empty() ? nullptr : &kNone;
}

// Adds to out without clearing it. Elements before a refused one stay in the list.
template <typename Sub>
bool ReadRecordList(const Table<Sub>& table, const Json::Value& v, std::vector<Sub>* out) {
    const Json::Value* elements = ListElements(v);
    if (elements == nullptr) {
        return false;
    }
    for (const Json::Value& element : *elements) {
        // A new record for each element, so a member behind an absent kPresent key has its default
        // and not the value of the element before.
        Sub sub;
        if (!ReadRecord(table, element, &sub)) {
            return false;  // the element being read is not kept
        }
        out->push_back(sub);
    }
    return true;
}

// The counterpart of ReadRecordList for plain values. convert decides what an element may be:
// TextOf for text lists, Int32Of for numaAffinity.
template <typename T, typename Convert>
bool ReadValueList(const Json::Value& v, std::vector<T>* out, Convert convert) {
    const Json::Value* elements = ListElements(v);
    if (elements == nullptr) {
        return false;
    }
    for (const Json::Value& element : *elements) {
        // Value-initialised, so a number starts at 0 and a text empty.
        T value{};
        if (!convert(element, &value)) {
            return false;
        }
        out->push_back(value);
    }
    return true;
}

// ---- the writer ----

template <typename Rec>
void WriteMember(const Key<Rec>& key, const Rec& rec, Json::Value* object) {
    // Indexing creates the key at once. A member with an empty string, a zero or false is
    // therefore written too, and does not vanish from the document.
    Json::Value& out = (*object)[key.name];
    std::visit(
        [&](auto member) {
            const auto& field = rec.*member;
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out = field;
            } else if constexpr (std::is_same_v<T, bool>) {
                out = field;
            } else if (key.kind == Kind::kInt) {
                // A JSON number: an int member of 5 is written as 5, whereas the text kinds in the
                // last branch give "5".
                out = static_cast<Json::Int>(field);
            } else if (key.kind == Kind::kUInt) {
                out = static_cast<Json::UInt>(field);
            } else {
                out = ZvUtil::NumToStr(field);
            }
        },
        key.member);
}

// The mirror of ReadRecord over the same table. Keys with their own writer get the whole object;
// the others go through WriteMember.
template <typename Rec>
Json::Value WriteRecord(const Table<Rec>& table, const Rec& rec) {
    // Made an object explicitly, so a record that adds no key comes out as {} and not as null.
    Json::Value object(Json::objectValue);
    for (const Key<Rec>& key : table) {
        if (key.write != nullptr) {
            key.write(rec, &object);
        } else {
            WriteMember(key, rec, &object);
        }
    }
    return object;
}

// A list key exists only with a first element.
template <typename Sub>
void WriteRecordList(const Table<Sub>& table, const std::vector<Sub>& list, const char* name, Json::Value* object) {
    // The key is touched only inside the loop. An empty list thus leaves no trace, and on reading,
    // its kPresent key is skipped, so the list stays as it was.
    for (size_t i = 0; i < list.size(); ++i) {
        (*object)[name][static_cast<Json::ArrayIndex>(i)] = WriteRecord(table, list[i]);
    }
}

// As with record lists, the lookup sits inside the loop, so an empty list creates no key. The
// first append turns the new null value into an array.
template <typename T>
void WriteValueList(const std::vector<T>& list, const char* name, Json::Value* object) {
    for (const T& value : list) {
        (*object)[name].append(Json::Value(value));
    }
}

// ---- the tables, in the order the writer sets the keys and the reader reads them ----

#define ZV_KEY(Rec, kind, when, member) Key<Rec> { #member, Kind::kind, When::when, &Rec::member }
// The JSON key is the member's own name turned into text, so renaming a member in the record also
// changes the document format. To rename one and still read stored documents, write the entry out
// in full with a fallback, as tools_type does.
#define ZV_KEY_READ(Rec, kind, when, member, read) Key<Rec> { #member, Kind::kind, When::when, &Rec::member, Read::read }

// A nested record: written as an object, read from an object (absent or null as empty).
#define ZV_OBJECT(Rec, Sub, member, table)                                                              \
    Key<Rec> {                                                                                          \
        #member, Kind::kText, When::kAlways, Member<Rec>{}, Read::kAsWritten,                           \
            [](const Rec& rec, Json::Value* object) { (*object)[#member] = WriteRecord(table(), rec.member); }, \
            [](const Json::Value& v, bool, Rec* rec) { return ReadRecord(table(), v, &rec->member); }   \
    }

// kPresent, so an absent key leaves the list alone, while a key holding null is read as a list
// without elements. The table is passed as a function and called when needed, not when the outer
// table is built.
#define ZV_RECORD_LIST(Rec, member, table)                                                                \
    Key<Rec> {                                                                                            \
        #member, Kind::kText, When::kPresent, Member<Rec>{}, Read::kAsWritten,                            \
            [](const Rec& rec, Json::Value* object) { WriteRecordList(table(), rec.member, #member, object); }, \
            [](const Json::Value& v, bool, Rec* rec) { return ReadRecordList(table(), v, &rec->member); } \
    }

// Elements may be any scalar, since TextOf turns numbers and flags into text: [1, "hd"] gives "1"
// and "hd". An array or object inside the list is refused.
#define ZV_TEXT_LIST(Rec, member)                                                                     \
    Key<Rec> {                                                                                        \
        #member, Kind::kText, When::kPresent, Member<Rec>{}, Read::kAsWritten,                        \
            [](const Rec& rec, Json::Value* object) { WriteValueList(rec.member, #member, object); }, \
            [](const Json::Value& v, bool, Rec* rec) { return ReadValueList(v, &rec->member, TextOf); } \
    }

// Shared by each record that has a device_address, so a key added here appears in all of them. As
// in the other tables, the static is built on the first call and initialised once, even with
// several threads.
const Table<KvmVmDeviceAddressInfo>& AddressKeys() {
    using R = KvmVmDeviceAddressInfo;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, attr_type),       ZV_KEY(R, kText, kAlways, attr_domain),
        ZV_KEY(R, kText, kAlways, attr_bus),        ZV_KEY(R, kText, kAlways, attr_slot),
        ZV_KEY(R, kText, kAlways, attr_function),   ZV_KEY(R, kText, kAlways, attr_controller),
        ZV_KEY(R, kText, kAlways, attr_target),     ZV_KEY(R, kText, kAlways, attr_unit),
    };
    return t;
}

// The scalar members are cleared when their keys are missing; boot_dev_list is merely left as it
// was.
const Table<KvmVmOsInfo>& OsKeys() {
    using R = KvmVmOsInfo;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, type_attr_arch), ZV_KEY(R, kText, kAlways, type_attr_machine),
        ZV_KEY(R, kText, kAlways, type_value),     ZV_KEY(R, kText, kAlways, system_value),
        ZV_TEXT_LIST(R, boot_dev_list),
    };
    return t;
}

// Written as unsigned decimal text but read through 32 bits, so a version such as 6002000 comes
// back unchanged.
const Table<KvmVersionInfo>& VersionKeys() {
    using R = KvmVersionInfo;
    static const Table<R> t = {
        ZV_KEY_READ(R, kULongText, kAlways, compiled_against_libvirt_ver, kIntTextWidened),
        ZV_KEY_READ(R, kULongText, kAlways, libvirt_ver, kIntTextWidened),
        ZV_KEY_READ(R, kULongText, kAlways, qemu_api_ver, kIntTextWidened),
        ZV_KEY_READ(R, kULongText, kAlways, qemu_ver, kIntTextWidened),
    };
    return t;
}

// Used for the VM's own groups, where name and uuid both travel.
const Table<KvmVmSecurityGroup>& VmSecurityGroupKeys() {
    using R = KvmVmSecurityGroup;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, security_group_name),
        ZV_KEY(R, kText, kAlways, security_group_uuid),
    };
    return t;
}

// An interface's groups carry their uuid only.
const Table<KvmVmSecurityGroup>& NetworkSecurityGroupKeys() {
    using R = KvmVmSecurityGroup;
    // Same record type as above with a shorter table: the name is not written for an interface,
    // and after reading it has its default.
    static const Table<R> t = {ZV_KEY(R, kText, kAlways, security_group_uuid)};
    return t;
}

// Carries what identifies the pool. Its capacity, allocation and available sizes, which
// ParseStoragePoolXml fills, are not part of the JSON form.
const Table<KvmVmStoragePool>& PoolKeys() {
    using R = KvmVmStoragePool;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, pool_name),   ZV_KEY(R, kText, kAlways, pool_uuid),
        ZV_KEY(R, kIntText, kAlways, pool_type), ZV_KEY(R, kText, kAlways, path),
        ZV_KEY(R, kText, kAlways, other_info),
    };
    return t;
}

// Used for a disk's qos_key_value_list. The list is an array of key and value pairs, so order and
// repeated keys survive a round trip.
const Table<KvmVmKeyValueItem>& KeyValueKeys() {
    using R = KvmVmKeyValueItem;
    static const Table<R> t = {ZV_KEY(R, kText, kAlways, key), ZV_KEY(R, kText, kAlways, value)};
    return t;
}

// The kAlways keys are blanked when the document lacks them; the kPresent ones leave the record's
// default, so a reader can tell nothing about them beyond that default. disk_type has to stay
// ahead of real_disk_format, whose reader copies it.
const Table<KvmVmDisk>& DiskKeys() {
    using R = KvmVmDisk;
    static const Table<R> t = {
        ZV_KEY(R, kText, kPresent, disk_name),
        ZV_KEY(R, kText, kAlways, xml_disk_type),
        ZV_KEY(R, kIntText, kAlways, disk_type),
        ZV_KEY(R, kText, kAlways, disk_path),
        ZV_KEY(R, kText, kAlways, inc_disk_path),
        ZV_KEY(R, kLongText, kAlways, virtual_size),
        ZV_KEY(R, kLongText, kAlways, current_size),
        ZV_KEY_READ(R, kIntText, kAlways, cluster_size, kLongTextLow32),
        ZV_KEY(R, kULongText, kAlways, data_cluster_count),
        ZV_KEY(R, kText, kAlways, driver_attr_name),
        ZV_KEY(R, kText, kAlways, driver_attr_cache),
        ZV_KEY(R, kText, kAlways, target_attr_dev),
        ZV_KEY(R, kText, kPresent, new_target_attr_dev),
        ZV_KEY(R, kText, kAlways, target_attr_bus),
        ZV_KEY(R, kBool, kAlways, is_readonly),
        ZV_KEY(R, kIntText, kAlways, snapshot_type),
        ZV_KEY(R, kText, kAlways, snapshot_name),
        ZV_KEY(R, kText, kAlways, snapshot_disk_path),
        ZV_KEY(R, kText, kAlways, snapshot_child_disk_path),
        ZV_OBJECT(R, KvmVmStoragePool, storage_pool, PoolKeys),
        ZV_OBJECT(R, KvmVmDeviceAddressInfo, device_address, AddressKeys),
        ZV_KEY(R, kText, kAlways, disk_key),
        ZV_KEY(R, kText, kAlways, permissions_owner_value),
        ZV_KEY(R, kText, kAlways, permissions_group_value),
        ZV_KEY(R, kText, kAlways, permissions_mode_value),
        ZV_KEY(R, kText, kAlways, permissions_label_value),
        ZV_KEY(R, kText, kAlways, encryption_attr_type),
        ZV_KEY(R, kText, kAlways, encryption_value),
        ZV_KEY(R, kText, kAlways, encryption_secret_attr_type),
        ZV_KEY(R, kText, kAlways, encryption_secret_attr_uuid),
        ZV_KEY(R, kText, kAlways, compat_value),
        ZV_KEY(R, kBool, kAlways, is_nocow),
        ZV_KEY(R, kBool, kAlways, bootable),
        ZV_KEY(R, kBool, kAlways, shareable),
        ZV_KEY(R, kBool, kAlways, is_thin),
        ZV_KEY(R, kText, kAlways, storage_type),
        ZV_KEY(R, kText, kAlways, qcow_version),
        ZV_KEY(R, kBool, kPresent, is_backup_or_recovery),
        ZV_KEY(R, kText, kPresent, snapshot_id),
        ZV_TEXT_LIST(R, feature_list),
        ZV_KEY(R, kText, kPresent, model),
        ZV_KEY(R, kText, kPresent, serial),
        ZV_KEY(R, kBool, kPresent, is_real_parse_dda_flag),
        ZV_KEY(R, kText, kPresent, disk_offering_uuid),
        ZV_KEY(R, kUInt, kPresent, config_cluster_size),
        ZV_KEY(R, kText, kPresent, disk_position),
        ZV_KEY(R, kText, kPresent, volume_id),
        // Absent, the format is the one the disk was read with.
        Key<R>{"real_disk_format", Kind::kInt, When::kAlways, &R::real_disk_format, Read::kAsWritten, nullptr,
               [](const Json::Value& v, bool present, R* disk) {
                   // Absent and null differ: without the key the value is taken from disk_type,
                   // which the table has already read by now, while an explicit null goes to
                   // Int32Of and gives 0.
                   if (!present) {
                       disk->real_disk_format = disk->disk_type;
                       return true;
                   }
                   // A present value must be a number, a flag or null; text is refused, although
                   // disk_type itself accepts text.
                   return Int32Of(v, &disk->real_disk_format);
               }},
        ZV_KEY(R, kText, kPresent, cbt_change_id),
        Key<R>{"cbt_change_time", Kind::kText, When::kPresent, &R::cbt_change_time, Read::kAsWritten, nullptr,
               nullptr, "cbt_create_time"},
        ZV_KEY(R, kText, kPresent, cbt_snap_uuid),
        ZV_KEY(R, kText, kPresent, disk_vfs_meta_info_path),
        ZV_KEY(R, kInt, kPresent, enableNativeIO),
        ZV_KEY(R, kText, kPresent, io_mode),
        ZV_KEY(R, kText, kPresent, base_disk_path),
        ZV_KEY(R, kText, kPresent, image_id),
        ZV_KEY(R, kText, kPresent, volume_image_metadata),
        ZV_KEY(R, kText, kPresent, availability_zone),
        ZV_RECORD_LIST(R, qos_key_value_list, KeyValueKeys),
        ZV_KEY(R, kText, kPresent, preallocation),
        ZV_KEY(R, kBool, kPresent, is_encrypt),
        ZV_KEY(R, kInt, kPresent, cache_type),
    };
    return t;
}

// A cut-down relative of the disk table. All its scalar keys are kAlways, so a missing one gives
// an empty text or false.
const Table<KvmVmOtherDevice>& OtherDeviceKeys() {
    using R = KvmVmOtherDevice;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, disk_attr_type),   ZV_KEY(R, kText, kAlways, disk_attr_device),
        ZV_KEY(R, kText, kAlways, driver_attr_name), ZV_KEY(R, kText, kAlways, driver_attr_type),
        ZV_KEY(R, kText, kAlways, target_attr_dev),  ZV_KEY(R, kText, kAlways, target_attr_bus),
        ZV_KEY(R, kBool, kAlways, is_readonly),      ZV_OBJECT(R, KvmVmDeviceAddressInfo, device_address, AddressKeys),
    };
    return t;
}

// has_address is a separate flag because the device_address object is written in either case, with
// empty texts if nothing was set. Readers should go by the flag.
const Table<KvmVmControllerInfo>& ControllerKeys() {
    using R = KvmVmControllerInfo;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, attr_type),  ZV_KEY(R, kIntText, kAlways, attr_index),
        ZV_KEY(R, kText, kAlways, attr_model), ZV_KEY(R, kBool, kAlways, has_address),
        ZV_OBJECT(R, KvmVmDeviceAddressInfo, device_address, AddressKeys),
    };
    return t;
}

// The type and prefix are written as JSON numbers but also accepted as text. The netmask text and
// is_netmask do not travel, so an address known only by its netmask loses it in this form.
const Table<KvmIpAdressItem>& IpKeys() {
    using R = KvmIpAdressItem;
    static const Table<R> t = {
        ZV_KEY_READ(R, kInt, kAlways, ipaddr_type, kIntText),
        ZV_KEY(R, kText, kAlways, ipaddr),
        ZV_KEY_READ(R, kInt, kAlways, ipaddr_prefix, kIntText),
    };
    return t;
}

// The kAlways keys describe the interface as text, even vlan_tag_attr_id. The kPresent flags such
// as is_enabled keep the record's default when the document does not mention them.
const Table<KvmVmNetwork>& NetworkKeys() {
    using R = KvmVmNetwork;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, interface_attr_type),
        ZV_KEY(R, kText, kAlways, mac_attr_address),
        ZV_KEY(R, kText, kAlways, source_attr_bridge),
        ZV_KEY(R, kText, kAlways, source_attr_mode),
        ZV_KEY(R, kText, kAlways, source_attr_network),
        ZV_KEY(R, kText, kAlways, target_attr_dev),
        ZV_KEY(R, kText, kAlways, vlan_tag_attr_id),
        ZV_KEY(R, kText, kAlways, model_attr_type),
        ZV_KEY(R, kText, kAlways, alias_attr_name),
        ZV_KEY(R, kText, kAlways, driver_attr_name),
        ZV_KEY(R, kText, kPresent, physical_network_uuid),
        ZV_OBJECT(R, KvmVmDeviceAddressInfo, device_address, AddressKeys),
        ZV_KEY(R, kText, kAlways, profile_id),
        ZV_RECORD_LIST(R, ip_list, IpKeys),
        ZV_RECORD_LIST(R, security_group_list, NetworkSecurityGroupKeys),
        ZV_KEY(R, kText, kPresent, private_net_id),
        ZV_KEY(R, kText, kPresent, vpc_id),
        ZV_KEY(R, kText, kPresent, vf_name),
        ZV_KEY(R, kBool, kPresent, is_vhost_driver),
        ZV_KEY(R, kBool, kPresent, no_ip_mac_spoofing),
        ZV_KEY(R, kBool, kPresent, is_enabled),
        ZV_KEY(R, kText, kPresent, gateway),
        ZV_KEY(R, kBool, kPresent, use_mirror),
    };
    return t;
}

// The port travels as text and is not checked to be a number.
const Table<KvmVmSerialInfo>& SerialKeys() {
    using R = KvmVmSerialInfo;
    static const Table<R> t = {ZV_KEY(R, kText, kAlways, attr_type), ZV_KEY(R, kText, kAlways, target_attr_port)};
    return t;
}

const Table<KvmVmConsoleInfo>& ConsoleKeys() {
    using R = KvmVmConsoleInfo;
    static const Table<R> t = {ZV_KEY(R, kText, kAlways, attr_type), ZV_KEY(R, kText, kAlways, target_attr_type),
                               ZV_KEY(R, kText, kAlways, target_attr_port)};
    return t;
}

// As with controllers, has_address tells whether the address object, which is written regardless,
// has meaning.
const Table<KvmVmChannelInfo>& ChannelKeys() {
    using R = KvmVmChannelInfo;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, attr_type),        ZV_KEY(R, kText, kAlways, source_attr_mode),
        ZV_KEY(R, kText, kAlways, source_attr_path), ZV_KEY(R, kText, kAlways, target_attr_type),
        ZV_KEY(R, kText, kAlways, target_attr_name), ZV_KEY(R, kBool, kAlways, has_address),
        ZV_OBJECT(R, KvmVmDeviceAddressInfo, device_address, AddressKeys),
    };
    return t;
}

const Table<KvmVmInputDeviceInfo>& InputKeys() {
    using R = KvmVmInputDeviceInfo;
    static const Table<R> t = {ZV_KEY(R, kText, kAlways, attr_type), ZV_KEY(R, kText, kAlways, attr_bus)};
    return t;
}

// Ports and switches such as attr_autoport are text here, so a flag true in the document is stored
// as "true" and is written back in quotes.
const Table<KvmVmGraphicsDeviceInfo>& GraphicsKeys() {
    using R = KvmVmGraphicsDeviceInfo;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, attr_type),          ZV_KEY(R, kText, kAlways, attr_port),
        ZV_KEY(R, kText, kAlways, attr_autoport),      ZV_KEY(R, kText, kAlways, attr_listen),
        ZV_KEY(R, kText, kAlways, listen_attr_type),   ZV_KEY(R, kText, kAlways, listen_attr_address),
        ZV_KEY(R, kText, kAlways, monitors),           ZV_KEY(R, kText, kAlways, single_qxl_pci),
        ZV_KEY(R, kText, kAlways, allow_overide),      ZV_KEY(R, kText, kAlways, smartcard_enabled),
        ZV_KEY(R, kText, kAlways, file_transfer_enabled), ZV_KEY(R, kText, kAlways, copy_paste_enabled),
        ZV_KEY(R, kText, kAlways, disconnect_action),
    };
    return t;
}

// vram and heads are kept as text; a number in the document is converted by TextOf and returns as
// a string when written.
const Table<KvmVmVideoDeviceInfo>& VideoKeys() {
    using R = KvmVmVideoDeviceInfo;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, model_attr_type),  ZV_KEY(R, kText, kAlways, model_attr_vram),
        ZV_KEY(R, kText, kAlways, model_attr_heads), ZV_KEY(R, kBool, kAlways, has_address),
        ZV_OBJECT(R, KvmVmDeviceAddressInfo, device_address, AddressKeys),
    };
    return t;
}

// Has no has_address flag, unlike the controller, channel and video tables.
const Table<KvmVmMemBalloonInfo>& MemBalloonKeys() {
    using R = KvmVmMemBalloonInfo;
    static const Table<R> t = {ZV_KEY(R, kText, kAlways, attr_model),
                               ZV_OBJECT(R, KvmVmDeviceAddressInfo, device_address, AddressKeys)};
    return t;
}

// The root table, from which the nested records and lists are reached through their own tables.
// Choose kAlways for a new key only if clearing the member is right when an existing document
// lacks it; kPresent keeps the default. Writer and reader both pick up an added entry without
// further code.
const Table<KvmVmConfig>& ConfigKeys() {
    using R = KvmVmConfig;
    static const Table<R> t = {
        ZV_KEY(R, kText, kAlways, vm_uuid),
        ZV_KEY(R, kText, kAlways, vm_name),
        ZV_KEY(R, kText, kAlways, title),
        ZV_KEY(R, kIntText, kAlways, osha),
        ZV_KEY(R, kIntText, kAlways, timesync),
        ZV_KEY(R, kIntText, kAlways, automem),
        ZV_KEY(R, kText, kAlways, vm_desc),
        ZV_KEY(R, kText, kAlways, memory_attr_unit),
        ZV_KEY(R, kLongText, kAlways, memory_value),
        ZV_KEY(R, kText, kAlways, current_memory_attr_unit),
        ZV_KEY(R, kLongText, kAlways, current_memory_value),
        ZV_KEY(R, kIntText, kAlways, memory_slots_value),
        ZV_KEY(R, kText, kAlways, max_memory_attr_unit),
        ZV_KEY(R, kLongText, kAlways, max_memory_value),
        ZV_KEY(R, kIntText, kAlways, blkiotune_weight_value),
        ZV_KEY(R, kIntText, kAlways, memtune_priority_value),
        ZV_KEY(R, kIntText, kPresent, memory_backing_locked_value),
        ZV_KEY(R, kBool, kAlways, is_memballoon),
        ZV_KEY(R, kText, kAlways, vcpu_attr_placement),
        ZV_KEY(R, kIntText, kAlways, vcpu_attr_current),
        ZV_KEY(R, kIntText, kAlways, vcpu_value),
        ZV_KEY(R, kIntText, kAlways, cputune_shares),
        ZV_KEY(R, kIntText, kAlways, cputune_period),
        ZV_KEY(R, kIntText, kAlways, cputune_quota),
        ZV_OBJECT(R, KvmVmOsInfo, os_info, OsKeys),
        ZV_TEXT_LIST(R, feature_list),
        ZV_KEY(R, kIntText, kAlways, cpu_topology_attr_sockets),
        ZV_KEY(R, kIntText, kAlways, cpu_topology_attr_cores),
        ZV_KEY(R, kIntText, kAlways, cpu_topology_attr_threads),
        ZV_KEY(R, kBool, kAlways, has_numa_info),
        ZV_KEY(R, kIntText, kAlways, numa_cell_attr_cpus),
        ZV_KEY(R, kLongText, kAlways, numa_cell_attr_memory),
        ZV_KEY(R, kText, kAlways, gurantee_attr_unit),
        ZV_KEY(R, kText, kAlways, gurantee_value),
        ZV_KEY(R, kText, kAlways, clock_attr_offset),
        ZV_KEY(R, kText, kAlways, on_poweroff_value),
        ZV_KEY(R, kText, kAlways, on_reboot_value),
        ZV_KEY(R, kText, kPresent, on_crash_value),
        ZV_KEY(R, kText, kAlways, tools_attr_upgrade),
        Key<R>{"tools_type", Kind::kText, When::kAlways, &R::tools_type, Read::kAsWritten, nullptr, nullptr,
               "tool_type"},
        ZV_KEY(R, kText, kAlways, emulator_value),
        ZV_RECORD_LIST(R, disk_list, DiskKeys),
        ZV_RECORD_LIST(R, other_dev_list, OtherDeviceKeys),
        ZV_RECORD_LIST(R, controller_list, ControllerKeys),
        ZV_RECORD_LIST(R, network_list, NetworkKeys),
        ZV_RECORD_LIST(R, serial_list, SerialKeys),
        ZV_RECORD_LIST(R, console_list, ConsoleKeys),
        ZV_RECORD_LIST(R, channel_list, ChannelKeys),
        ZV_RECORD_LIST(R, input_list, InputKeys),
        ZV_RECORD_LIST(R, graphics_list, GraphicsKeys),
        ZV_RECORD_LIST(R, video_list, VideoKeys),
        ZV_RECORD_LIST(R, memballoon_list, MemBalloonKeys),
        ZV_OBJECT(R, KvmVersionInfo, kvm_version, VersionKeys),
        ZV_KEY(R, kIntText, kAlways, snapshot_type),
        ZV_KEY(R, kText, kAlways, snapshot_name),
        ZV_KEY(R, kText, kAlways, src_vm_xml),
        ZV_KEY(R, kText, kAlways, ovirt_type),
        ZV_KEY(R, kText, kAlways, cluster_uuid),
        ZV_KEY(R, kText, kAlways, cpu_arch),
        ZV_KEY(R, kText, kAlways, timezone),
        ZV_KEY(R, kText, kAlways, origin),
        ZV_KEY(R, kText, kAlways, comment),
        ZV_TEXT_LIST(R, boot_menu),
        ZV_KEY(R, kText, kPresent, flavor_id),
        ZV_KEY(R, kULongText, kWithFlavor, flavor_swap_size),
        ZV_KEY(R, kText, kWithFlavor, rx_tx_factor),
        ZV_KEY(R, kText, kPresent, snapshot_id),
        ZV_KEY(R, kInt, kPresent, openstack_start_mode),
        ZV_KEY(R, kBool, kPresent, delete_on_termination),
        ZV_KEY(R, kBool, kPresent, is_parse_fs_flag),
        ZV_KEY(R, kBool, kPresent, is_uefi_enable),
        ZV_KEY(R, kBool, kPresent, is_use_floppy),
        ZV_KEY(R, kBool, kPresent, is_autoboot),
        ZV_KEY(R, kBool, kPresent, is_watchdog_enable),
        ZV_KEY(R, kBool, kPresent, is_auto_migration),
        ZV_KEY(R, kInt, kPresent, priority),
        ZV_KEY(R, kBool, kPresent, is_ha_enabled),
        ZV_KEY(R, kText, kPresent, vnc_passwd),
        ZV_KEY(R, kText, kPresent, vnc_share_policy),
        ZV_KEY(R, kBool, kPresent, is_hotplug_enabled),
        ZV_KEY(R, kBool, kPresent, is_support_cpu_hot_plug),
        ZV_KEY(R, kBool, kPresent, is_support_mem_hot_plug),
        ZV_KEY(R, kBool, kPresent, is_support_disk_hot_plug),
        ZV_KEY(R, kBool, kPresent, is_cpu_mode_enabled),
        ZV_KEY(R, kText, kPresent, boot_mode),
        ZV_KEY(R, kText, kPresent, cpu_mode),
        ZV_KEY(R, kBool, kPresent, is_installed_tools),
        ZV_KEY(R, kText, kPresent, clockModel),
        ZV_KEY(R, kText, kPresent, remote_UEFI_file_path),
        ZV_KEY(R, kText, kPresent, remote_UEFI_file_name),
        ZV_KEY(R, kText, kPresent, remote_UEFI_file_md5),
        ZV_KEY(R, kText, kPresent, timepoint_UEFI_path),
        ZV_KEY(R, kText, kPresent, custom_emulated_machine),
        ZV_KEY(R, kText, kPresent, availability_zone),
        ZV_KEY(R, kInt, kPresent, hypervisor_type),
        ZV_KEY(R, kBool, kPresent, is_rdp_enabled),
        ZV_KEY(R, kText, kPresent, use_vblk),
        ZV_KEY(R, kText, kPresent, use_vnet),
        ZV_KEY(R, kText, kPresent, use_vchannel),
        ZV_RECORD_LIST(R, security_group_list, VmSecurityGroupKeys),
        ZV_KEY(R, kText, kPresent, metadata),
        ZV_KEY(R, kText, kPresent, vm_version),
        ZV_KEY(R, kText, kPresent, checkpoint_id),
        ZV_KEY(R, kInt, kPresent, internal_snapshot_type),
        ZV_KEY(R, kText, kPresent, inspur_disk_bus),
        ZV_KEY(R, kText, kPresent, vnc_state_policy),
        ZV_KEY(R, kInt, kPresent, vnc_port),
        ZV_KEY(R, kInt, kPresent, spice_port),
        ZV_KEY(R, kText, kPresent, spice_pwd),
        ZV_KEY(R, kText, kPresent, tenant_id),
        ZV_KEY(R, kInt, kPresent, os_type),
        ZV_KEY(R, kText, kPresent, folder_id),
        ZV_KEY(R, kBool, kPresent, win_opt),
        ZV_KEY(R, kText, kPresent, tpm_enabled),
        ZV_KEY(R, kText, kPresent, scsi_controller),
        ZV_KEY(R, kText, kPresent, agent),
        ZV_KEY(R, kText, kPresent, boot_order),
        ZV_KEY(R, kText, kPresent, serial0),
        ZV_KEY(R, kText, kPresent, smbios1),
        ZV_KEY(R, kBool, kPresent, isbindinghost),
        ZV_KEY(R, kText, kPresent, cpuBindType),
        ZV_KEY(R, kText, kPresent, cpuPolicy),
        ZV_KEY(R, kBool, kPresent, evsAffinity),
        ZV_KEY(R, kBool, kPresent, isAutoAdjustNuma),
        Key<R>{"numaAffinity", Kind::kText, When::kPresent, Member<R>{}, Read::kAsWritten,
               [](const R& config, Json::Value* object) { WriteValueList(config.numaAffinity, "numaAffinity", object); },
               [](const Json::Value& v, bool, R* config) { return ReadValueList(v, &config->numaAffinity, Int32Of); }},
    };
    return t;
}

#undef ZV_KEY
#undef ZV_KEY_READ
#undef ZV_OBJECT
#undef ZV_RECORD_LIST
#undef ZV_TEXT_LIST

// Returns a pointer to the comparison for a hypervisor type, or null when the disks are to stay in
// document order.
bool (*DiskOrderOf(int hypervisor_type))(const KvmVmDisk&, const KvmVmDisk&) {
    switch (hypervisor_type) {
    case 10:
    case 13:
    case 19:
    case 41:
    case 45:
        return &KvmUtil::DiskSortByDiskName;
    // These types order by target_attr_dev, which is what DiskSortByDiskKey compares; disk_key
    // plays no part.
    case 11:
    case 12:
        return &KvmUtil::DiskSortByDiskKey;
    case 26:
        return &KvmUtil::DiskSortByDiskForZstack;
    default:
        // Also the result for a document without hypervisor_type, unless the default of that
        // member is one of the listed values.
        return nullptr;
    }
}

}  // namespace

// Builds the complete tree from ConfigKeys and prints it. The text includes vnc_passwd and
// spice_pwd as they stand, so it should not go to a log.
int KvmUtil::CreateVmJsonConfigStr(const KvmVmConfig& config, std::string* json_out) {
    if (json_out == nullptr) {
        return 4;
    }
    // FastWriter prints compact text on one line and ends it with a line feed, which callers that
    // compare or embed the string must reckon with.
    Json::FastWriter writer;
    *json_out = writer.write(WriteRecord(ConfigKeys(), config));
    return 0;
}

// Parses, fills the record from the table, then sorts the disks. 4 means an empty text or null
// config, and config is then untouched. 119 means a document that was refused; config has been
// reset by then and may be partly filled.
int KvmUtil::ParseVmJsonConfig(const std::string& json, KvmVmConfig* config) {
    if (json.empty() || config == nullptr) {
        return 4;
    }
    *config = KvmVmConfig();
    // The document can carry console passwords: lines name its length only.
    const std::string length = ZvUtil::NumToStr(json.size());
    Json::Value root;
    bool parsed = false;
    // The reader reports bad syntax by its return value but too deep nesting by an exception; both
    // are turned into the same 119 here, so no exception from parsing reaches the caller.
    try {
        Json::Reader reader;
        // The last argument turns off the collecting of comments, which nothing here would use.
        parsed = reader.parse(json, root, false);
    } catch (const std::exception&) {
        parsed = false;  // nesting beyond the reader's limit
    }
    if (!parsed) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 119, "parse json string error, json-content: %s", length);
        return 119;
    }
    bool read = false;
    try {
        // Relies on the reset above: ReadRecord leaves kPresent members alone and appends to
        // lists, so data from an earlier use of config would otherwise show through.
        read = ReadRecord(ConfigKeys(), root, config);
    } catch (const std::exception&) {
        read = false;  // every kind is tested before a value is taken; an allocation may still fail
    }
    if (!read) {
        KVM_UTIL_LOG(ZV_LOG_ERROR, 119, "parse json string error, json: %s", length);
        return 119;
    }
    // Done after the whole read because hypervisor_type comes later in the table than disk_list;
    // while the disks are being read it is not yet known.
    bool (*order)(const KvmVmDisk&, const KvmVmDisk&) = DiskOrderOf(config->hypervisor_type);
    if (order != nullptr) {
        // std::sort is not stable: disks that compare equal, for instance two with the same target
        // device, may end up in either order.
        std::sort(config->disk_list.begin(), config->disk_list.end(), order);
    }
    return 0;
}

// Bootable disks come first, and the name decides within each group. Names compare character by
// character, so "disk10" goes before "disk2". Two equal disks give false both ways, as std::sort
// demands.
bool KvmUtil::DiskSortByDiskName(const KvmVmDisk& a, const KvmVmDisk& b) {
    if (a.bootable != b.bootable) {
        return a.bootable;
    }
    return a.disk_name < b.disk_name;
}

// Character order on the device name: "vda" comes before "vdb", but "vdaa" also comes before
// "vdb".
bool KvmUtil::DiskSortByDiskKey(const KvmVmDisk& a, const KvmVmDisk& b) { return a.target_attr_dev < b.target_attr_dev; }

// Puts disks whose storage_type is exactly "Root" in front, then orders by descending
// disk_position, so position "2" stands ahead of "1" within a group.
bool KvmUtil::DiskSortByDiskForZstack(const KvmVmDisk& a, const KvmVmDisk& b) {
    bool a_root = a.storage_type == "Root";
    bool b_root = b.storage_type == "Root";
    if (a_root != b_root) {
        return a_root;
    }
    // Strictly greater, not greater or equal: with equal positions neither disk may claim to come
    // first, or std::sort would have undefined behaviour.
    return a.disk_position > b.disk_position;
}

// Ascending, the reverse of the position order used for Zstack, and without regard to the storage
// type.
bool KvmUtil::DiskSortByDiskPosition(const KvmVmDisk& a, const KvmVmDisk& b) { return a.disk_position < b.disk_position; }

// Releases the buffers and empties the list. Each data pointer must come from the allocator that
// ZvUtil::Free belongs to and must have no second owner, since copies of an item elsewhere would
// be left dangling.
void KvmUtil::FreeTheKvmRawVector(std::vector<KvmRawDataVectorItem>* list) {
    if (list == nullptr) {
        return;
    }
    for (KvmRawDataVectorItem& item : *list) {
        // The item exposes its buffer as const, while the release call takes a writable pointer;
        // the cast changes only the type.
        ZvUtil::Free(const_cast<char*>(item.data));
        item.data = nullptr;
    }
    // Leaves a list that can be filled again, and makes a second call harmless because there is
    // nothing left to free.
    list->clear();
}
