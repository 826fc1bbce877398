// A test's watch of the elements the media library makes: each element of the named kinds added to
// any bin of the process while the watch stands is handed to the test's call, on the thread that
// adds it.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "publisher/thread_hand_over.hpp"

namespace quelby::publisher::testing {

class ElementsAdded {
 public:
  ElementsAdded(std::set<std::string> kinds, std::function<void(GstElement*)> added)
      : signal_(g_signal_lookup("element-added", GST_TYPE_BIN)) {
    auto* watch = new Watch{std::move(kinds), std::move(added)};
    handed_over(watch);
    // The watch is freed once the hook is removed and no call of it runs any more.
    hook_ = g_signal_add_emission_hook(
        signal_, 0,
        +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
          taken_over(data);
          auto& watch = *static_cast<Watch*>(data);
          auto* element = GST_ELEMENT(g_value_get_object(&params[1]));
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory != nullptr && watch.kinds.contains(GST_OBJECT_NAME(factory))) watch.added(element);
          handed_over(data);
          return TRUE;
        },
        watch, +[](gpointer data) {
          taken_over(data);
          delete static_cast<Watch*>(data);
        });
  }
  ~ElementsAdded() { stop(); }
  ElementsAdded(const ElementsAdded&) = delete;
  ElementsAdded& operator=(const ElementsAdded&) = delete;

  // No call begins once this returns; one that runs goes on with the watch, freed after it.
  void stop() {
    if (hook_ != 0) g_signal_remove_emission_hook(signal_, hook_);
    hook_ = 0;
  }

 private:
  struct Watch {
    std::set<std::string> kinds;
    std::function<void(GstElement*)> added;
  };
  guint signal_;
  gulong hook_ = 0;
};

}  // namespace quelby::publisher::testing
