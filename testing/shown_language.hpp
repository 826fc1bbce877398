// The language the owner is shown and the catalog it is taken from are process-wide: a test that
// changes either does it through one of these scopes, which put back what the process held
// before, so no later test in the same process runs in a language it did not choose.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/messages.hpp"

namespace quelby::testing {

// Keeps the choice the process holds and puts it back at the end. A fixture holds one as a member
// and shows its language once its machine root is in place (`show` stores the choice there); the
// tests of `set_ui_language` itself hold one for their whole body.
class KeptShownLanguage {
 public:
  KeptShownLanguage() : held_(foundation::held_ui_language_for_testing()) {}
  ~KeptShownLanguage() { foundation::restore_held_ui_language_for_testing(std::move(held_)); }
  KeptShownLanguage(const KeptShownLanguage&) = delete;
  KeptShownLanguage& operator=(const KeptShownLanguage&) = delete;

  void show(std::string_view language) const {
    if (auto stored = foundation::set_ui_language(language); !stored)
      ADD_FAILURE() << "the language " << language << " was not stored: " << stored.error();
  }
  // Holds no choice in memory, so the preference file and the system's languages decide.
  void forget() const { foundation::restore_held_ui_language_for_testing(std::nullopt); }

 private:
  std::optional<std::string> held_;
};

// Shows `language` for the scope's life, then puts back what the process held before.
class ScopedShownLanguage {
 public:
  explicit ScopedShownLanguage(std::string_view language) { kept_.show(language); }

 private:
  KeptShownLanguage kept_;
};

// Uses `catalog` for the scope's life, then the catalog in use before.
class ScopedCatalog {
 public:
  explicit ScopedCatalog(foundation::Table catalog) : earlier_(foundation::native_catalog_in_use_for_testing()) {
    foundation::use_native_catalog_for_testing(std::move(catalog));
  }
  ~ScopedCatalog() { foundation::restore_native_catalog_for_testing(earlier_); }
  ScopedCatalog(const ScopedCatalog&) = delete;
  ScopedCatalog& operator=(const ScopedCatalog&) = delete;

 private:
  const foundation::Table* earlier_;
};

}  // namespace quelby::testing
