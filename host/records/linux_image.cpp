/*
 * Reads and writes the install record of a Linux guest template and, as a separate step, judges
 * whether its package metadata is complete. Reading accepts a package of any JSON kind but null,
 * so an empty object parses and is turned down only by check_image_package. A caller that needs
 * usable metadata therefore has to parse first and then check.
 */
#include "host/records/linux_image.hpp"

#include <algorithm>

namespace quelby::records {

using foundation::field;
using foundation::field_as;
using foundation::RecordSchema;

namespace {

// Any JSON value except null, which the record refuses for `package`.
struct PackageCodec {
  static constexpr bool accepts_null = false;
  // Looks at the kind of the next value before taking it, so null is refused with a message of its
  // own and everything else is captured whole. A failure from peek is passed on as it is.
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
  // sequence is the one member not marked required: when the key is absent the optional stays
  // empty.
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

namespace {

constexpr std::string_view guest_profile = "ubuntu-26.04-arm64";
constexpr std::string_view template_name = "k2k-template-ubuntu-2604-arm64";

bool is_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// A SHA-256 is 32 bytes, so 64 hex digits. The type test must come first, because get_ref throws
// on a value that is not a string.
bool is_lower_sha256(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The order of tests matters. Indexing a const JSON object with an absent key is undefined, so
// is_string has to confirm each key before package[...] reads it.
bool package_is_complete(const nlohmann::json& package) {
  if (!package.is_object()) return false;
  if (!is_string(package, "guest_profile") || package["guest_profile"] != guest_profile) return false;
  if (!is_string(package, "template_name") || package["template_name"] != template_name) return false;
  if (!is_string(package, "release") || package["release"].get_ref<const std::string&>().empty()) return false;
  // A JSON integer above 0; a number with a fraction never counts.
  auto bytes = package.find("archive_bytes");
  if (bytes == package.end() || !bytes->is_number_integer()) return false;
  // The library stores integers as signed or unsigned, and each is read as what it is. Read as
  // signed, a size above the signed 64-bit maximum would turn negative and be refused; read as
  // unsigned, -1 would become a huge positive number and pass.
  if (bytes->is_number_unsigned() ? bytes->get<std::uint64_t>() == 0 : bytes->get<std::int64_t>() <= 0) return false;
  auto digest = package.find("archive_sha256");
  return digest != package.end() && is_lower_sha256(*digest);
}

}  // namespace

// Every shortcoming gives the same code and text, so a caller learns that the package is
// incomplete but not which member failed.
std::expected<void, foundation::NativeError> check_image_package(const nlohmann::json& package) {
  if (package_is_complete(package)) return {};
  return std::unexpected(foundation::NativeError::coded("native.linux_image.package_metadata_incomplete",
                                                        "Linux image package metadata is incomplete"));
}

}  // namespace quelby::records
