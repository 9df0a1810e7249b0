#ifndef ZV_MODULE_VM_VM_KVM_XML_ELE_ATTRS_H
#define ZV_MODULE_VM_VM_KVM_XML_ELE_ATTRS_H

#include <string>

// One XML attribute, for setting several on one element in order.
struct KvmXmlEleAttrs {
    std::string attr_name;
    std::string attr_value;
};

#endif
