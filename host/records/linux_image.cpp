#include "host/records/linux_image.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

const RecordSchema<InstallRecord>& json_schema(std::type_identity<InstallRecord>) {
  using R = InstallRecord;
  static const RecordSchema<R> schema{"InstallRecord",
                                      {
                                          field("schema", &R::schema).required(),
                                          field("package", &R::package).required(),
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
