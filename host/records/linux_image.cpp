#include "host/records/linux_image.hpp"

namespace quelby::records {

using foundation::field;
using foundation::field_as;
using foundation::RecordSchema;

namespace {

// Any JSON value except null, which the record refuses for `package`.
struct PackageCodec {
  static constexpr bool accepts_null = false;
  static foundation::JsonStatus read(foundation::JsonSource& in, nlohmann::json& value) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == foundation::JsonKind::null) return std::unexpected(foundation::invalid_type(in, "a JSON value other than null"));
    return in.capture(value);
  }
  static void write(foundation::JsonSink& out, const nlohmann::json& value) { out.value(value); }
};

}  // namespace

const RecordSchema<InstallRecord>& json_schema(std::type_identity<InstallRecord>) {
  using R = InstallRecord;
  static const RecordSchema<R> schema{"InstallRecord",
                                      {
                                          field("schema", &R::schema).required(),
                                          field_as<PackageCodec>("package", &R::package).required(),
                                          field("initialized", &R::initialized).required(),
                                          field("sequence", &R::sequence),
                                      }};
  return schema;
}

std::expected<InstallRecord, std::string> parse_install_record(std::string_view bytes) {
  return foundation::read_json_text<InstallRecord>(bytes);
}

std::string install_record_to_json(const InstallRecord& record) { return foundation::write_json_text(record); }

}  // namespace quelby::records
