// The collector's building blocks: turning a cache file into attribute rows,
// composing its paths, and the in-place text shift the parser is built on.
//
// None of it keeps state between calls, so each may run on any thread that
// serves a request.
#ifndef CPCI_COLLECTOR_GM_OMX_CLIENT_H_
#define CPCI_COLLECTOR_GM_OMX_CLIENT_H_

#include <cstddef>

// The collector's attribute groups, as setValsFromCache tells them apart.
enum gm_omx_attr_group_e { GM_EPOCH_ALL = 1, GM_EPOCH = 2, GM_PKT_REFS = 3 };

// Field counts and field widths (characters per field) of the three groups.
constexpr int GM_EPOCH_FIELDS = 9;
constexpr int GM_EPOCH_ALL_FIELDS = 12;
constexpr int GM_PKT_REFS_FIELDS = 12;
constexpr int GM_MAX_FIELDS = 12;
extern const int gm_epoch_widths[GM_EPOCH_FIELDS];
extern const int gm_epoch_all_widths[GM_EPOCH_ALL_FIELDS];
extern const int gm_pkt_refs_widths[GM_PKT_REFS_FIELDS];

// Size of every composed path buffer; a text needing more than
// GM_TEXT_SIZE - 1 characters counts as not composed.
constexpr size_t GM_TEXT_SIZE = 1024;

// The collection script's place below the install root VORNEHOME.
constexpr char GM_SCRIPT_SUFFIX[] = "/sol286/qv/bin/unix_wrap";

// Where cache files live unless GM_CACHE_HOME says otherwise.
constexpr char GM_DEFAULT_CACHE_HOME[] = "/var/adm/ostra/cache/global_monitor/";

// Reads the cache file `cacheFile` and hands each line that holds at least
// one ';' to cp_SetAttributeValues as one row of `group` for `requestId`.
// `widths` holds at least `fieldCount` entries (1 <= fieldCount <=
// GM_MAX_FIELDS). With `defaultRow` set, sends the Epoch_All default row
// instead and opens nothing. Sets *cacheSeen when the file was opened.
// Returns 0 on success (the last row sent decides), 1 when the file of an
// Epoch or Epoch_All request is missing, 2/3/4 when the library refused an
// Epoch_All/Epoch/Packet_References row, 5 for `defaultRow` with a group
// other than GM_EPOCH_ALL or a field count out of range.
int setValsFromCache(const char* requestId, const char* cacheFile,
                     const int* widths, int fieldCount,
                     gm_omx_attr_group_e group, bool defaultRow,
                     bool* cacheSeen);

// Moves the tail of `text` that starts at `position`, terminating NUL
// included, by `shift` characters: right for a positive shift (the caller
// guarantees room), left for a negative one (overwriting the characters
// just before `position`).
void gm_slide_tail(char* text, long position, long shift);

// Composes the cache directory from the GM_CACHE_HOME value `setting` into
// `out` (GM_TEXT_SIZE bytes): the default when `setting` is NULL or empty,
// else `setting` with a final '/' added when missing. Returns false when
// the result would not fit.
bool gm_compose_cache_home(const char* setting, char* out);

// Composes `cacheHome` + `namePart` + `requestId` + ".log" into `out`
// (GM_TEXT_SIZE bytes). Returns false, leaving `out` empty, when the id
// holds a '/' (it would reach outside the cache directory) or the name would
// not fit.
bool gm_compose_cache_name(const char* cacheHome, const char* namePart,
                           const char* requestId, char* out);

// Reads a GM_SCRIPT_TIMEOUT value: a whole number of seconds, 0 (or NULL
// or empty) meaning no limit. Returns -1 for anything else.
int gm_parse_script_timeout(const char* setting);

// The most data requests GM_WORKERS may ask to serve at once.
constexpr int GM_MAX_WORKERS = 64;

// Reads a GM_WORKERS value: a whole number from 1 to GM_MAX_WORKERS, NULL or
// empty meaning 1. Returns -1 for anything else.
int gm_parse_workers(const char* setting);

#endif  // CPCI_COLLECTOR_GM_OMX_CLIENT_H_
