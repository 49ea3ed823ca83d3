#include "protocol/tq_recv_parse.h"

#include "protocol/message.h"
#include "util/tq_format.h"

#include <cstring>
#include <initializer_list>

namespace {

bool equals(const char* field, const char* text) {
    return std::strcmp(field, text) == 0;
}

bool equals_any(const char* field, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (equals(field, text)) {
            return true;
        }
    }
    return false;
}

// Texts for a required field that is missing: the failure text, which
// shows the received message between # marks unless message_prefix is null,
// and the explanation stored in the record.
struct MissingTexts {
    const char* error_text;
    const char* message_prefix;
    const char* record_text;
};

constexpr MissingTexts missing_code = {"ERROR: no \"code:\" field received", ", buf: #",
                                       "received invalid data: no \"code:\" field"};
constexpr MissingTexts missing_status = {"ERROR: no \"status:\" field received", ", buf: #",
                                         "received invalid data: no \"status:\" field"};
constexpr MissingTexts missing_fp_or_error = {"ERROR: no \"fp_or_error:\" field received",
                                              ", buf: #",
                                              "received invalid data: no \"fp_or_error:\" field"};
constexpr MissingTexts missing_kov_version = {"ERROR: no \"kov_version:\" field received",
                                              ", buf: #",
                                              "received invalid data: no \"kov_version:\" field"};
constexpr MissingTexts missing_compiling_date = {
    "ERROR: no \"compiling_date:\" field received", ", buf: #",
    "received invalid data: no \"compiling_date:\" field"};
constexpr MissingTexts missing_hostname = {"ERROR: no \"hostname:\" field received", nullptr,
                                           "received invalid data: no \"hostname:\" field"};
constexpr MissingTexts missing_ip_address = {"received invalid data: no \"ip_address:\" field",
                                             ", buf: #",
                                             "received invalid data: no \"ip_address:\" field"};

int reject_missing(const MissingTexts& texts, const char* text, TQ_TASKT* record,
                   char* error_text) {
    if (texts.message_prefix != nullptr) {
        tq_format(error_text, TQ_TEXT_SIZE, "%s%s%s#\n", texts.error_text, texts.message_prefix,
                  text);
    } else {
        tq_copy_text(error_text, TQ_TEXT_SIZE, texts.error_text);
    }
    tq_copy_text(record->status, tq_size(record->status), TQ_STATUS_FAILED);
    tq_copy_text(record->fp_or_error, tq_size(record->fp_or_error), texts.record_text);
    return -1;
}

// Clears line and extracts the value of label into it; true when present.
bool extract(const char* text, char* line, const char* label) {
    std::memset(line, 0, TQ_TEXT_MAX);
    return get_field(text, line, label) == 1;
}

} // namespace

bool tq_recv_complete(const char* text, std::size_t length) {
    if (length >= 2 && text[length - 2] == '\n' && text[length - 1] == '\n') {
        return true;
    }
    return length >= 4 && std::memcmp(text + length - 4, "\r\n\r\n", 4) == 0;
}

int tq_recv_parse(const char* text, std::size_t length, char* line, TQ_TASKT* record,
                  char* error_text) {
    if (length >= TQ_TEXT_MAX) {
        // A message that fills the buffer to its last byte may have lost
        // part of itself; it is not trusted.
        tq_copy_text(error_text, TQ_TEXT_SIZE,
                     "tq_send_recv: received data did not fit into buffer");
        tq_copy_text(record->status, tq_size(record->status), TQ_STATUS_FAILED);
        tq_copy_text(record->fp_or_error, tq_size(record->fp_or_error), "received to much data");
        return -1;
    }

    // Values that fill a field or exceed it are stored one character
    // shorter, so every text field stays zero-terminated.
    if (!extract(text, line, TQ_LABEL_CODE)) {
        return reject_missing(missing_code, text, record, error_text);
    }
    tq_copy_text(record->code, tq_size(record->code), line);

    if (!extract(text, line, TQ_LABEL_STATUS)) {
        return reject_missing(missing_status, text, record, error_text);
    }
    tq_copy_text(record->status, tq_size(record->status), line);

    const char* code = record->code;
    const char* status = record->status;

    if (equals_any(code, {TQ_CODE_START_SCAN, TQ_CODE_SERVER_1109, TQ_CODE_SERVER_1110,
                          TQ_CODE_ENGINE_UPDATE, TQ_CODE_START_SCAN_2})) {
        // One character, no terminator: the count of scan paths.
        record->number_tests[0] = extract(text, line, TQ_LABEL_NUMBER_TESTS) ? line[0] : '9';
    }

    bool needs_fp_or_error = equals_any(status, {TQ_STATUS_FAILED, TQ_STATUS_ERROR}) ||
                             (equals_any(code, {TQ_CODE_COLLECT_FP, TQ_CODE_ENGINE_UPDATE}) &&
                              equals(status, TQ_STATUS_REQUEST));
    if (needs_fp_or_error) {
        if (!extract(text, line, TQ_LABEL_FP_OR_ERROR)) {
            return reject_missing(missing_fp_or_error, text, record, error_text);
        }
        tq_copy_text(record->fp_or_error, tq_size(record->fp_or_error), line);
    }

    bool is_announcement = equals_any(code, {TQ_CODE_ANNOUNCE, TQ_CODE_REGISTRATION}) &&
                           equals(status, TQ_STATUS_REQUEST);
    bool is_version_reply =
        equals_any(code, {TQ_CODE_FULL_UPDATE, TQ_CODE_INCR_UPDATE, TQ_CODE_SERVER_1109,
                          TQ_CODE_SERVER_1110, TQ_CODE_ENGINE_UPDATE}) &&
        equals(status, TQ_STATUS_DONE);
    if (is_announcement || is_version_reply) {
        if (!extract(text, line, TQ_LABEL_KOV_VERSION)) {
            return reject_missing(missing_kov_version, text, record, error_text);
        }
        tq_copy_text(record->kov_version, tq_size(record->kov_version), line);

        if (!extract(text, line, TQ_LABEL_COMPILING_DATE)) {
            return reject_missing(missing_compiling_date, text, record, error_text);
        }
        tq_copy_text(record->compiling_date, tq_size(record->compiling_date), line);

        tq_copy_text(record->engine_version, tq_size(record->engine_version),
                     extract(text, line, TQ_LABEL_ENGINE_VERSION) ? line : "0.0.0.0");
    }

    if (is_announcement) {
        if (!extract(text, line, TQ_LABEL_HOSTNAME)) {
            return reject_missing(missing_hostname, text, record, error_text);
        }
        tq_copy_text(record->hostname, tq_size(record->hostname), line);
    }

    if (is_announcement || is_version_reply) {
        if (!extract(text, line, TQ_LABEL_IP_ADDRESS)) {
            return reject_missing(missing_ip_address, text, record, error_text);
        }
        tq_copy_text(record->ip_address, tq_size(record->ip_address), line);
    }
    return 1;
}
