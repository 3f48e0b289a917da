// The window commands of organisation administration.
#include <optional>
#include <string>

#include "account/admin.h"
#include "account/api_keys.h"
#include "account/billing.h"
#include "account/mgmt.h"
#include "account/org_setup.h"
#include "account/projects.h"
#include "account/reporting.h"
#include "account/settings.h"
#include "account/workloads.h"
#include "shell/dispatcher.h"

namespace tq {

using std::optional;
using std::string;

// The lambdas pass their arguments on unchanged and add no checks, so a rule about an argument
// belongs in the called function. The command names are plain strings: changing one still compiles
// but breaks whoever issues it.
TQ_COMMANDS(org_admin) {
  // org_setup.h declares an admin_get as well, which takes a client, base address and key; this
  // command runs the one in admin, which takes just the path.
  registry.command("admin_get", [](string path) { return admin::admin_get(path); });
  registry.command("admin_supported_models", [] { return admin::admin_supported_models(); });
  registry.command("org_reporting", [](admin::ReportingQuery query) { return admin::org_reporting(query); });

  // A misspelt window is not an error: the called function turns whatever is not "30d" into "7d".
  registry.command("reporting_usage_summary", [](string project_id, string window) {
    return reporting::reporting_usage_summary(project_id, window);
  });
  registry.command("reporting_workload_status", [](string project_id) { return reporting::reporting_workload_status(project_id); });

  registry.command("settings_projects_list", [] { return settings::settings_projects_list(); });
  registry.command("settings_project_rename", [](string slug, string name) { return settings::settings_project_rename(slug, name); });
  // Neither this handler nor the function behind it asks for confirmation, so a prompt has to come
  // before the command is issued.
  registry.command("settings_project_delete", [](string slug) { return settings::settings_project_delete(slug); });

  // Gives rows of project_id and name without deleted projects, whereas settings_projects_list
  // hands over the parsed API answer as it came.
  registry.command("projects_list", [] { return scope::projects_list(); });
  registry.command("workloads_list", [] { return scope::workloads_list(); });
  registry.command("workload_config_load", [](string project_id, string workload_id) {
    return scope::workload_config_load(project_id, workload_id);
  });
  // The body arrives as a free JSON tree; validate_routing_patch checks its fields before a
  // request is made.
  registry.command("workload_routing_apply", [](string project_id, string workload_id, json::Value body) {
    return scope::workload_routing_apply(project_id, workload_id, body);
  });
  // Capture needs its own command because the routing one refuses capture_enabled as an unexpected
  // field.
  registry.command("workload_capture_set", [](string project_id, string workload_id, bool capture_enabled) {
    return scope::workload_capture_set(project_id, workload_id, capture_enabled);
  });

  registry.command("mgmt_projects_list", [] { return mgmt::mgmt_projects_list(); });
  registry.command("mgmt_workloads_list", [](string project_id) { return mgmt::mgmt_workloads_list(project_id); });
  registry.command("mgmt_workload_status", [](string project_id) { return mgmt::mgmt_workload_status(project_id); });
  registry.command("mgmt_usage_summary", [](string project_id, string window, string group_by) {
    return mgmt::mgmt_usage_summary(project_id, window, group_by);
  });
  registry.command("mgmt_billing_balance", [] { return mgmt::mgmt_billing_balance(); });
  registry.command("mgmt_workload_create", [](string project_id, string name, bool capture_enabled) {
    return mgmt::mgmt_workload_create(project_id, name, capture_enabled);
  });
  // The optionals keep a field that was left out apart from one that was given: an absent
  // capture_enabled is not the same as false.
  registry.command("mgmt_workload_update",
                   [](string project_id, string workload_id, optional<string> name, optional<bool> capture_enabled) {
                     return mgmt::mgmt_workload_update(project_id, workload_id, name, capture_enabled);
                   });

  registry.command("setup_info", [] { return org_setup::setup_info(); });
  registry.command("billing_overview", [](string from, string to) { return billing::billing_overview(from, to); });
  registry.command("billing_topup_checkout", [](double amount_usd) { return billing::billing_topup_checkout(amount_usd); });

  registry.command("api_keys_list", [] { return admin_api::api_keys_list(); });
  registry.command("api_keys_create", [](optional<string> name) { return admin_api::api_keys_create(name); });
  registry.command("api_keys_revoke", [](string key_id) { return admin_api::api_keys_revoke(key_id); });
}

}  // namespace tq
