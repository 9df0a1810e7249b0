/* Reads one resource of an oVirt answer with libgovirt, an independent client of the API, and
 * prints its readable scalar properties as "name=value" lines.
 * Usage: govirt_reader vm|host|cluster|data_center|storage_domain|disk FILE [INDEX]
 * FILE holds one resource or a list of them; INDEX picks the list entry (default 0). */
#include <govirt/govirt.h>
#include <rest/rest-xml-parser.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns the command-line word into a libgovirt type. The match is exact and case-sensitive. main
   compares the same word with XML element names, so each spelling here must equal the element name
   in the answer. An unknown word gives G_TYPE_INVALID, which main turns into exit code 2. */
static GType TypeOf(const char* name) {
    if (strcmp(name, "vm") == 0) return OVIRT_TYPE_VM;
    if (strcmp(name, "host") == 0) return OVIRT_TYPE_HOST;
    if (strcmp(name, "cluster") == 0) return OVIRT_TYPE_CLUSTER;
    if (strcmp(name, "data_center") == 0) return OVIRT_TYPE_DATA_CENTER;
    if (strcmp(name, "storage_domain") == 0) return OVIRT_TYPE_STORAGE_DOMAIN;
    if (strcmp(name, "disk") == 0) return OVIRT_TYPE_DISK;
    return G_TYPE_INVALID;
}

static void Print(GObject* object) {
    guint count = 0;
    /* The caller owns this array but not the entries, which belong to the class, so only the array
       is freed at the end. */
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(object), &count);
    for (guint i = 0; i < count; ++i) {
        GParamSpec* spec = specs[i];
        GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
        if (!(spec->flags & G_PARAM_READABLE)) continue;
        GValue value = G_VALUE_INIT;
        /* The value takes the property's own type, so the exact type tests below pick the matching
           getter. */
        g_value_init(&value, type);
        g_object_get_property(object, spec->name, &value);
        /* A property whose type fits none of these branches, such as a nested object, prints
           nothing. */
        if (type == G_TYPE_STRING) {
            /* The string still belongs to the value, so it must be printed before the unset below. */
            const char* s = g_value_get_string(&value);
            printf("%s=%s\n", spec->name, s ? s : "");
        } else if (G_TYPE_IS_ENUM(type)) {
            /* Peeking takes no reference, so there is none to drop. A number without an enum entry
               prints as "?". */
            GEnumValue* e = g_enum_get_value(g_type_class_peek(type), g_value_get_enum(&value));
            printf("%s=%s\n", spec->name, e ? e->value_nick : "?");
        } else if (type == G_TYPE_UINT64) {
            printf("%s=%llu\n", spec->name, (unsigned long long)g_value_get_uint64(&value));
        } else if (type == G_TYPE_INT64) {
            printf("%s=%lld\n", spec->name, (long long)g_value_get_int64(&value));
        } else if (type == G_TYPE_UINT) {
            printf("%s=%u\n", spec->name, g_value_get_uint(&value));
        } else if (type == G_TYPE_INT) {
            printf("%s=%d\n", spec->name, g_value_get_int(&value));
        } else if (type == G_TYPE_BOOLEAN) {
            printf("%s=%s\n", spec->name, g_value_get_boolean(&value) ? "true" : "false");
        }
        g_value_unset(&value);
    }
    g_free(specs);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    GType type = TypeOf(argv[1]);
    if (type == G_TYPE_INVALID) return 2;
    gchar* text = NULL;
    gsize length = 0;
    if (!g_file_get_contents(argv[2], &text, &length, NULL)) return 3;
    RestXmlParser* parser = rest_xml_parser_new();
    RestXmlNode* root = rest_xml_parser_parse_from_data(parser, text, (goffset)length);
    if (root == NULL) return 4;
    RestXmlNode* node = root;
    /* A root named after the requested type is the resource itself, and INDEX is then ignored.
       Otherwise the root is taken as a list. */
    if (strcmp(root->name, argv[1]) != 0) {
        node = rest_xml_node_find(root, argv[1]);
        /* INDEX 2 steps twice and lands on the third entry. Running past the end leaves NULL,
           which gives exit code 5. */
        for (int i = argc > 3 ? atoi(argv[3]) : 0; node != NULL && i > 0; --i) node = node->next;
    }
    if (node == NULL) return 5;
    GError* error = NULL;
    GObject* object = g_initable_new(type, NULL, &error, "xml-node", node, NULL);
    if (object == NULL) {
        fprintf(stderr, "%s\n", error ? error->message : "no object");
        return 6;
    }
    Print(object);
    g_object_unref(object);
    /* node points into the tree of root and holds no reference of its own, so releasing root is
       enough. */
    rest_xml_node_unref(root);
    g_object_unref(parser);
    g_free(text);
    return 0;
}
