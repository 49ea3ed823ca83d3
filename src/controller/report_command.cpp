#include "controller/commands.h"
#include "controller/store/queries.h"
#include "controller/store/store.h"
#include "controller/tables.h"

#include <fmt/format.h>

#include <cstdio>

namespace tqc {

int report_command(const ReportOptions& options) {
    std::string error;
    auto view = StoreView::open(options.db, &error);
    if (!view) {
        std::fprintf(stderr, "tq_controller: --db: %s\n", error.c_str());
        return 1;
    }
    try {
        nlohmann::json out;
        std::string text;
        if (options.campaign) {
            auto campaign = view->campaign(*options.campaign);
            if (!campaign) {
                std::fprintf(stderr, "tq_controller: --campaign: no campaign %lld in %s\n",
                             static_cast<long long>(*options.campaign), options.db.c_str());
                return 1;
            }
            out = *campaign;
            text = fmt::format("campaign {}: {}, started {}\n{}\n\n",
                               (*campaign)["id"].get<long long>(),
                               (*campaign)["state"].get<std::string>(),
                               local_time((*campaign)["started"].get<double>()),
                               plan_text((*campaign)["plan"])) +
                   campaign_table(*campaign);
        } else {
            out = {{"clients", view->clients()}, {"campaigns", view->campaigns()}};
            text = fmt::format("clients ({})\n", out["clients"].size()) +
                   clients_table(out["clients"]) +
                   fmt::format("\ncampaigns ({})\n", out["campaigns"].size()) +
                   campaigns_table(out["campaigns"]);
        }
        if (options.json) {
            text = out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tq_controller: --db: %s: %s\n", options.db.c_str(), e.what());
        return 1;
    }
}

} // namespace tqc
