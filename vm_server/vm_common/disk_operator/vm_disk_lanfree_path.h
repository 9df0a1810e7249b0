#ifndef DISK_OPERATOR_VM_DISK_LANFREE_PATH_H
#define DISK_OPERATOR_VM_DISK_LANFREE_PATH_H

#include <string>

#include "disk_operator/vm_disk_open_params.h"

// The path this host opens for `path` of an open: on network storage (4) with a lan-free root
// (the open's extra storage text), a path that does not exist here is that root followed by
// the path's last component. 4 for an empty path or a null out.
int VmLanfreePathOf(const VmDiskDriverOpenParams& params, const std::string& path, std::string* out);

// Replaces the open's disk identity by its lan-free path (a debug line under log_source when
// it changes).
int VmUseLanfreePath(VmDiskDriverOpenParams* params, const char* log_source);

// The text after (take_left: before) the first or last `sep`; `other`, when given, gets the
// other side. Without `sep` in the text: the whole text if whole_if_absent, else "" (other
// untouched). An empty text or separator answers the text.
std::string VmGetSubStr(const std::string& text, const std::string& sep, bool take_left, bool first_occurrence,
                        bool whole_if_absent, std::string* other);

#endif
