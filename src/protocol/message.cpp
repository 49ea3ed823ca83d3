#include "protocol/message.h"

#include <cstring>

namespace {

struct Field {
    const char* label;
    const char* value;
};

// Writes the fields as "label value LF" lines and the closing line feed.
// Labels, line ends and the terminator are reserved first, so only values
// are ever cut; a CR or LF inside a value becomes a blank.
template <std::size_t N> int compose(char* buf, const Field (&fields)[N]) {
    std::size_t frame = 1; // closing line feed
    for (const Field& f : fields) {
        frame += std::strlen(f.label) + 1;
    }
    std::size_t room = frame < TQ_TEXT_MAX ? TQ_TEXT_MAX - frame : 0;
    std::size_t length = 0;
    for (const Field& f : fields) {
        std::size_t label_length = std::strlen(f.label);
        std::memcpy(buf + length, f.label, label_length);
        length += label_length;
        const char* value = f.value != nullptr ? f.value : "";
        std::size_t value_length = strnlen(value, room);
        for (std::size_t i = 0; i < value_length; ++i) {
            char c = value[i];
            buf[length++] = (c == '\r' || c == '\n') ? ' ' : c;
        }
        room -= value_length;
        buf[length++] = '\n';
    }
    buf[length++] = '\n';
    buf[length] = '\0';
    return static_cast<int>(length);
}

} // namespace

int tq_compose_registration(char* buf, const char* kov_version, const char* engine_version,
                            const char* compiling_date, const char* hostname,
                            const char* ip_address) {
    const Field fields[] = {
        {TQ_LABEL_CODE, TQ_CODE_REGISTRATION},     {TQ_LABEL_STATUS, TQ_STATUS_REQUEST},
        {TQ_LABEL_KOV_VERSION, kov_version},       {TQ_LABEL_ENGINE_VERSION, engine_version},
        {TQ_LABEL_COMPILING_DATE, compiling_date}, {TQ_LABEL_HOSTNAME, hostname},
        {TQ_LABEL_IP_ADDRESS, ip_address},
    };
    return compose(buf, fields);
}

int tq_compose_version_reply(char* buf, const char* code, const char* status,
                             const char* kov_version, const char* engine_version,
                             const char* compiling_date, const char* ip_address) {
    const Field fields[] = {
        {TQ_LABEL_CODE, code},
        {TQ_LABEL_STATUS, status},
        {TQ_LABEL_KOV_VERSION, kov_version},
        {TQ_LABEL_ENGINE_VERSION, engine_version},
        {TQ_LABEL_COMPILING_DATE, compiling_date},
        {TQ_LABEL_IP_ADDRESS, ip_address},
    };
    return compose(buf, fields);
}

int tq_compose_short_reply(char* buf, const char* code, const char* status) {
    const Field fields[] = {{TQ_LABEL_CODE, code}, {TQ_LABEL_STATUS, status}};
    return compose(buf, fields);
}

int tq_compose_text_reply(char* buf, const char* code, const char* status, const char* text) {
    const Field fields[] = {
        {TQ_LABEL_CODE, code}, {TQ_LABEL_STATUS, status}, {TQ_LABEL_FP_OR_ERROR, text}};
    return compose(buf, fields);
}

int tq_compose_task(char* buf, const char* code) {
    const Field fields[] = {{TQ_LABEL_CODE, code}, {TQ_LABEL_STATUS, TQ_STATUS_REQUEST}};
    return compose(buf, fields);
}

int tq_compose_scan_task(char* buf, const char* code, char number_tests) {
    const char count[2] = {number_tests, '\0'};
    const Field fields[] = {{TQ_LABEL_CODE, code},
                            {TQ_LABEL_STATUS, TQ_STATUS_REQUEST},
                            {TQ_LABEL_NUMBER_TESTS, count}};
    return compose(buf, fields);
}

int tq_compose_text_task(char* buf, const char* code, const char* text) {
    const Field fields[] = {
        {TQ_LABEL_CODE, code}, {TQ_LABEL_STATUS, TQ_STATUS_REQUEST}, {TQ_LABEL_FP_OR_ERROR, text}};
    return compose(buf, fields);
}

int get_field(const char* message, char* value, const char* label) {
    const char* found = std::strstr(message, label);
    if (found == nullptr) {
        return 0;
    }
    const char* start = found + std::strlen(label);
    // The first character belongs to the value whatever it is: a label
    // followed directly by its line end yields that one line-end character.
    // A value never runs on into the next line, and the end of the message
    // ends it too.
    std::size_t length = 0;
    if (start[0] == '\r' || start[0] == '\n') {
        length = 1;
    } else if (start[0] != '\0') {
        length = 1 + std::strcspn(start + 1, "\r\n");
    }
    std::memcpy(value, start, length);
    value[length] = '\0';
    return 1;
}
