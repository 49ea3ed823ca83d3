// The scanner's installation files as the client reads them: where the
// definitions file states its version and the engine-set file beside it.
// Version discovery reads them; client code that needs them includes this.
#pragma once

inline constexpr char TQ_KOV_VERSION_MARK[] = "Version: "; // in the definitions file header
inline constexpr int TQ_KOV_VERSION_LINES = 10;            // ... within its first lines
inline constexpr char TQ_ENGINESET_FILE[] = "ravlo.dat";   // beside the definitions file
inline constexpr char TQ_ENGINESET_MARK[] = "<ENGINESET>";
inline constexpr char TQ_ENGINE_VERSION_MARK[] = "VERSION=";
inline constexpr char TQ_ENGINE_FALLBACK_OLD[] = "ZI7";     // no engine-set file staged
inline constexpr char TQ_ENGINE_FALLBACK_ERROR[] = "error"; // staged, yet not readable
