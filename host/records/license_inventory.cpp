/*
 * Describes four licence records as JSON schemas and reads them, either from a whole text or one
 * record at a reader's current place. The json_schema overloads are told apart by their
 * type_identity argument, so a nested list is read through the schema of its own element type: an
 * inventory leads to its components, and a component to its licence files. Each schema is built on
 * first use and then shared. Failures come back as values for the caller to check.
 */
#include "host/records/license_inventory.hpp"

namespace quelby::records {

using foundation::field;
using foundation::JsonCodec;
using foundation::RecordSchema;

const RecordSchema<LicenseFile>& json_schema(std::type_identity<LicenseFile>) {
  using F = LicenseFile;
  // The order of this list is also the order of the array form: ["LICENSE","ab",12] fills path,
  // sha256 and size_bytes. Moving a line changes the meaning of array input, while object input
  // goes by key and is unaffected.
  static const RecordSchema<F> schema = RecordSchema<F>{"LicenseFile",
                                                        {
                                                            field("path", &F::path).required(),
                                                            field("sha256", &F::sha256).required(),
                                                            field("size_bytes", &F::size_bytes).required(),
                                                        }}
                                            .surplus_as_trailing();
  return schema;
}

const RecordSchema<LicenseComponent>& json_schema(std::type_identity<LicenseComponent>) {
  using C = LicenseComponent;
  // Required means present, not filled: an empty declared_license_expression is accepted, but
  // leaving the key out or giving null is refused. A new member here makes older ten-element
  // arrays too short to read.
  static const RecordSchema<C> schema =
      RecordSchema<C>{"LicenseComponent",
                      {
                          field("kind", &C::kind).required(),
                          field("name", &C::name).required(),
                          field("normalized_name", &C::normalized_name).required(),
                          field("version", &C::version).required(),
                          field("declared_license_expression", &C::declared_license_expression).required(),
                          field("license_metadata_value", &C::license_metadata_value).required(),
                          field("license_metadata_sha256", &C::license_metadata_sha256).required(),
                          field("license_classifiers", &C::license_classifiers).required(),
                          field("license_files", &C::license_files).required(),
                          field("metadata_sha256", &C::metadata_sha256).required(),
                      }}
          .surplus_as_trailing();
  return schema;
}

const RecordSchema<LicenseInventory>& json_schema(std::type_identity<LicenseInventory>) {
  using I = LicenseInventory;
  // component_count is read as a plain number and is not compared with the length of components,
  // so a count of 1 beside an empty list still reads. Code that relies on the two agreeing has to
  // compare them itself.
  static const RecordSchema<I> schema =
      RecordSchema<I>{"LicenseInventory",
                      {
                          field("schema_version", &I::schema_version).required(),
                          field("runtime_release", &I::runtime_release).required(),
                          field("python_version", &I::python_version).required(),
                          field("requirements_lock_sha256", &I::requirements_lock_sha256).required(),
                          field("component_count", &I::component_count).required(),
                          field("components", &I::components).required(),
                      }}
          .surplus_as_trailing();
  return schema;
}

const RecordSchema<RuntimeDependency>& json_schema(std::type_identity<RuntimeDependency>) {
  using D = RuntimeDependency;
  // The summary carries a number of licence files where LicenseComponent carries the files
  // themselves, so the two array forms are not interchangeable.
  static const RecordSchema<D> schema =
      RecordSchema<D>{"RuntimeDependency",
                      {
                          field("name", &D::name).required(),
                          field("normalized_name", &D::normalized_name).required(),
                          field("version", &D::version).required(),
                          field("declared_license_expression", &D::declared_license_expression).required(),
                          field("license_classifiers", &D::license_classifiers).required(),
                          field("license_file_count", &D::license_file_count).required(),
                      }}
          .surplus_as_trailing();
  return schema;
}

// The type given to read_json_text picks the schema, and the error string is the reader's own
// message, passed on unchanged.
std::expected<LicenseInventory, std::string> parse_license_inventory(std::string_view bytes) {
  return foundation::read_json_text<LicenseInventory>(bytes);
}

// Fills a record the caller owns, from a source the caller keeps. Look at the returned status
// before using the value.
foundation::JsonStatus read_license_component(foundation::JsonSource& in, LicenseComponent& value) {
  return JsonCodec<LicenseComponent>::read(in, value);
}

foundation::JsonStatus read_license_file(foundation::JsonSource& in, LicenseFile& value) {
  return JsonCodec<LicenseFile>::read(in, value);
}

foundation::JsonStatus read_runtime_dependency(foundation::JsonSource& in, RuntimeDependency& value) {
  return JsonCodec<RuntimeDependency>::read(in, value);
}

}  // namespace quelby::records
