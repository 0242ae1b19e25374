/*
 * Implements the platform client with overrides that ignore their arguments and return one shared
 * error, built by Absent(). They keep no state and do not wait, so a caller enters its failure
 * path at once, whatever it asked for.
 */
#pragma once

// The platform as the fuzz targets and unit tests see it: every call fails,
// so records come only from what was put into the in-memory Redis. A stand-in that
// answers some calls derives from it.

#include "acquire/data_aquisition_client.h"

namespace computed::testing {

class NoPlatform : public acquire::DataAquisitionClient {
 public:
  using Target = api::Target;
  using Payload = api::Payload;
  using Context = util::Context;
  using Text = std::string_view;

  // The one Error that Absent() returns converts to a Result of any value type used here as well
  // as to a Status, so the bodies stay alike.
  util::Result<std::string> Get(const Context&, Text, Text, Text, const Target&) override { return Absent(); }
  util::Result<std::string> GetData(const Context&, Text, Text, Text, const Target&) override { return Absent(); }
  util::Result<std::string> GetWarn(const Context&, Text, Text, Text, const Target&) override { return Absent(); }
  util::Status GetPermissionFilter(const Context&, Text, Text, Text, const Target&) override { return Absent(); }
  // The result holds an error and no number, which a caller can tell apart from a successful 0.
  util::Result<int64_t> Query(const Context&, Text, Text, const Payload&, const Target&) override { return Absent(); }
  util::Result<int64_t> QueryWarn(const Context&, Text, Text, Text, const Payload&, const Target&) override {
    return Absent();
  }
  util::Status QueryData(const Context&, Text, Text, const Payload&, const Target&) override { return Absent(); }
  // Writes fail like reads and leave no trace: a test that must see what was posted has to record
  // it in its own override.
  util::Status Post(const Context&, Text, Text, const Payload&, const Target&) override { return Absent(); }
  util::Status PostData(const Context&, Text, Text, const Payload&, const Target&) override { return Absent(); }
  util::Status Update(const Context&, Text, Text, Text, const Payload&, const Target&) override { return Absent(); }
  util::Status Delete(const Context&, Text, Text, Text, const Target&) override { return Absent(); }
  util::Status Replace(const Context&, Text, Text, Text, const Payload&, const Target&) override { return Absent(); }
  util::Status UpdateData(const Context&, Text, Text, Text, const Payload&, const Target&) override {
    return Absent();
  }
  util::Status DeleteData(const Context&, Text, Text, Text, const Target&) override { return Absent(); }
  util::Status ReplaceData(const Context&, Text, Text, Text, const Payload&, const Target&) override {
    return Absent();
  }
  util::Status BatchCommand(const Context&, Text, const Payload&, const Target&) override { return Absent(); }
  util::Status ChangeCommand(const Context&, Text, Text, const Payload&, const Target&) override { return Absent(); }
  util::Status UpdateManyData(const Context&, Text, Text, const Payload&, const Payload&, const Target&) override {
    return Absent();
  }
  util::Status SaveManyData(const Context&, Text, Text, const Payload&, const Target&) override { return Absent(); }
  util::Status DeleteManyData(const Context&, Text, Text, const Payload&, const Target&) override { return Absent(); }
  util::Result<std::string> DataSourceProxy(const Context&, Text, Text, const Payload&) override { return Absent(); }

 private:
  // Static, as it needs no object. The text is the same for each call, so a message in a test's
  // output shows that this class answered, but not which method was called.
  static util::Error Absent() { return util::Error("the platform is not reached here"); }
};

}  // namespace computed::testing
