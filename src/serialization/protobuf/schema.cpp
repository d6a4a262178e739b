/*
 * Performs, from C++, the import-time steps of a protobuf-generated _pb2 module. It binds the
 * protobuf modules as module globals, validates the runtime version, and adds the embedded
 * serialized descriptor to the default pool. It then builds the message and enum classes into the
 * module's own namespace. When descriptors are pure Python rather than C-backed, it also sets the
 * options and byte spans that such descriptors read.
 */
#include "serialization/protobuf/schema.hpp"

namespace tolvar::serialization::protobuf {

void define_schema_module(nb::module_ &m, const Schema &schema) {
    nb::module_ descriptor = nb::module_::import_("google.protobuf.descriptor");
    nb::module_ pool = nb::module_::import_("google.protobuf.descriptor_pool");
    nb::module_ runtime_version = nb::module_::import_("google.protobuf.runtime_version");
    nb::module_ symbol_database = nb::module_::import_("google.protobuf.symbol_database");
    nb::module_ builder = nb::module_::import_("google.protobuf.internal.builder");
    // Generated-style code looks these modules up as module globals, so they are bound under the
    // same underscore names.
    m.attr("_descriptor") = descriptor;
    m.attr("_descriptor_pool") = pool;
    m.attr("_runtime_version") = runtime_version;
    m.attr("_symbol_database") = symbol_database;
    m.attr("_builder") = builder;

    // The schemas were generated for protobuf 6.31.1; the runtime decides
    // whether it can run such code.
    runtime_version.attr("ValidateProtobufRuntimeVersion")(
        runtime_version.attr("Domain").attr("PUBLIC"), 6, 31, 1, "", schema.file_name);

    m.attr("_sym_db") = symbol_database.attr("Default")();

    nb::bytes serialized(reinterpret_cast<const char *>(schema.descriptor), schema.descriptor_size);
    nb::object file = pool.attr("Default")().attr("AddSerializedFile")(serialized);
    m.attr("DESCRIPTOR") = file;

    // The dict is borrowed, not copied, so the builders write the classes straight into the
    // module.
    nb::dict globals = nb::borrow<nb::dict>(m.attr("__dict__"));
    m.attr("_globals") = globals;
    builder.attr("BuildMessageAndEnumDescriptors")(file, globals);
    builder.attr("BuildTopDescriptorsAndMessages")(file, schema.module_name, globals);

    // C-backed descriptors skip this block; only pure-Python descriptors need these attributes
    // set.
    if (!nb::cast<bool>(descriptor.attr("_USE_C_DESCRIPTORS"))) {
        file.attr("_loaded_options") = nb::none();
        for (const PackedField &p : schema.packed) {
            nb::object field = globals[p.message].attr("fields_by_name")[p.field];
            field.attr("_loaded_options") = nb::none();
            field.attr("_serialized_options") = nb::bytes("\x10\x01", 2);  // packed = true
        }
        for (std::size_t i = 0; i < schema.span_count; ++i) {
            nb::object d = globals[schema.spans[i].name];
            d.attr("_serialized_start") = schema.spans[i].start;
            d.attr("_serialized_end") = schema.spans[i].end;
        }
    }
}

}  // namespace tolvar::serialization::protobuf
