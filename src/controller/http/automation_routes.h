// The routes of saved plans and triggers, rows of api_routes' table:
//   GET /api/plans, GET|PUT|DELETE /api/plans/NAME
//   GET|POST /api/triggers, DELETE /api/triggers/ID
// Changes need the token like every other (the login checks every method
// but GET).
#pragma once

#include "controller/automation/automation_api.h"

#include <cstddef>

namespace tqc {

class ApiRoutes;

// automation: none, and the lists are empty and changes find nothing.
void add_automation_routes(ApiRoutes& routes, AutomationApi* automation, std::size_t max_plan_body);

} // namespace tqc
