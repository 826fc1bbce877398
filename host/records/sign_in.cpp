#include "host/records/sign_in.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

const RecordSchema<StoredCreds>& json_schema(std::type_identity<StoredCreds>) {
  using C = StoredCreds;
  static const RecordSchema<C> schema = RecordSchema<C>{"StoredCreds",
                                                        {
                                                            field("bearer_token", &C::bearer_token).omit_when_none(),
                                                            field("client_id", &C::client_id).omit_when_none(),
                                                            field("client_secret", &C::client_secret).omit_when_none(),
                                                        }}
                                            .object_only()
                                            .secret();
  return schema;
}

const RecordSchema<AuthProviders>& json_schema(std::type_identity<AuthProviders>) {
  using P = AuthProviders;
  static const RecordSchema<P> schema = RecordSchema<P>{"AuthProviders",
                                                        {
                                                            field("google", &P::google).required(),
                                                            field("apple", &P::apple).required(),
                                                            field("email", &P::email).required(),
                                                        }}
                                            .object_only();
  return schema;
}

std::expected<StoredCreds, std::string> read_stored_creds(std::string_view secret) {
  return foundation::read_json_text<StoredCreds>(secret);
}

std::expected<AuthProviders, std::string> read_auth_providers(std::string_view body) {
  return foundation::read_json_text<AuthProviders>(body);
}

std::string stored_creds_to_json(const StoredCreds& creds) { return foundation::write_json_text(creds); }

std::string auth_providers_to_json(const AuthProviders& providers) { return foundation::write_json_text(providers); }

}  // namespace quelby::records
