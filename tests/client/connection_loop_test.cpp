// Choice of the task handler by code and status.
#include "client/connection_loop.h"
#include "util/tq_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Distinct handlers, one per slot, so that the chosen slot shows.
tq_handler_result definitions(tq_client_context*) {
    // Every handler returns the same value, so only its address shows which slot tq_choose_handler
    // picked; the tests compare addresses.
    return TQ_HANDLER_REPLY;
}
tq_handler_result engine(tq_client_context*) {
    return TQ_HANDLER_REPLY;
}
tq_handler_result start(tq_client_context*) {
    return TQ_HANDLER_REPLY;
}
tq_handler_result stop(tq_client_context*) {
    return TQ_HANDLER_REPLY;
}
tq_handler_result status(tq_client_context*) {
    return TQ_HANDLER_REPLY;
}
tq_handler_result collect(tq_client_context*) {
    return TQ_HANDLER_REPLY;
}

// All six slots are filled, so a nullptr result can only come from the code or the status, never
// from an empty slot.
tq_task_handlers all_slots() {
    tq_task_handlers h;
    h.definitions_update = definitions;
    h.engine_update = engine;
    h.start_scan = start;
    h.stop_scan = stop;
    h.scan_status = status;
    h.collect_file = collect;
    return h;
}

// Only code and status are set; the rest of the task is value-initialised to zero, and
// tq_copy_text cuts a text too long for its field and terminates it.
TQ_TASKT task(const char* code, const char* status_text) {
    TQ_TASKT t{};
    tq_copy_text(t.code, tq_size(t.code), code);
    tq_copy_text(t.status, tq_size(t.status), status_text);
    return t;
}

struct ChoiceCase {
    const char* code;
    const char* status;
    tq_task_handler expected;
};

// Two codes share a slot: 1102 and 1103 both choose definitions, and 1104 and 1112 both choose
// start. Status "01" and code "110" are prefixes of matching texts and must still give nullptr.
const ChoiceCase choice_cases[] = {
    {"1102", "001", definitions},
    {"1103", "001", definitions},
    {"1111", "001", engine},
    {"1104", "001", start},
    {"1112", "001", start},
    {"1105", "001", stop},
    {"1106", "001", status},
    {"1107", "001", collect},
    // Any other status: no reply.
    {"1102", "002", nullptr},
    {"1104", "003", nullptr},
    {"1105", "004", nullptr},
    {"1106", "006", nullptr},
    {"1107", "000", nullptr},
    {"1111", "01", nullptr},
    {"1106", "", nullptr},
    // Codes without a handler, and near misses compared as whole texts.
    {"1100", "001", nullptr},
    {"1101", "001", nullptr},
    {"1108", "001", nullptr},
    {"1109", "001", nullptr},
    {"1110", "001", nullptr},
    {"9999", "001", nullptr},
    {"110", "001", nullptr},
    {"", "001", nullptr},
};

TEST(ChooseHandler, PicksTheSlotByWholeCodeAndStatus001Only) {
    const tq_task_handlers handlers = all_slots();
    for (const auto& c : choice_cases) {
        // All rows run in one test, so the trace names the row that failed.
        SCOPED_TRACE(std::string("code ") + c.code + " status " + c.status);
        EXPECT_EQ(tq_choose_handler(task(c.code, c.status), handlers), c.expected);
    }
}

// The test expects a default-constructed tq_task_handlers to give nullptr for each of the eight
// codes that choose a slot in the table above, even with status 001.
TEST(ChooseHandler, EmptySlotMeansNoReply) {
    const tq_task_handlers none;
    for (const char* code : {"1102", "1103", "1104", "1105", "1106", "1107", "1111", "1112"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(tq_choose_handler(task(code, "001"), none), nullptr);
    }
}

} // namespace
