#pragma once

#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/safari_services.h"
#include "platform/service_management.h"
#include "platform/system_paths.h"
#include "platform/translocation.h"
#include "platform/updater.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"

namespace vw {

// Every platform service the core uses, injected as one bundle (after Envoy's
// Api::Api). The composition root fills it with the Linux adapters, tests with
// fakes; a service a test does not need may stay null.
struct Platform {
  Executor* executor = nullptr;
  Clock* clock = nullptr;
  HttpClient* http = nullptr;
  UserDefaults* defaults = nullptr;
  Log* log = nullptr;
  Bundle* bundle = nullptr;
  ProcessRunner* processes = nullptr;
  ProcessTable* processTable = nullptr;
  FileSystem* files = nullptr;
  ServiceManagement* serviceManagement = nullptr;
  Workspace* workspace = nullptr;
  SafariServices* safari = nullptr;
  AppleScriptEngine* appleScript = nullptr;
  TranslocationLookup* translocation = nullptr;
  UpdaterFactory* updaterFactory = nullptr;
  SystemPaths paths;
};

}  // namespace vw
