/* A C11 host of libzembricasql.so: one whole session through the go functions against the
 * gateway program's scenario (tests/peer/host_scenario.h). Every text and buffer handed out is
 * released with goFreePointer, so that a run under LeakSanitizer shows any leak.
 *
 *   host_session_c PORT [LOG]      exit status 0 when every check passed */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi/zembricasql.h"

/* Counts failed CHECKs across the whole run; main turns any nonzero count into exit status 1. */
static int failures = 0;

/* Records a failure and carries on, so later checks still run. The message starts with the source
   line of the failing CHECK, and the do/while(0) lets the macro stand as one statement after an
   if. */
#define CHECK(cond, ...)                                   \
    do {                                                   \
        if (!(cond)) {                                     \
            ++failures;                                    \
            fprintf(stderr, "host_session_c:%d: ", __LINE__); \
            fprintf(stderr, __VA_ARGS__);                  \
            fprintf(stderr, "\n");                         \
        }                                                  \
    } while (0)

/* One tagged value read from a row or metadata buffer. */
typedef struct {
    /* Tag letter read from the buffer, which decides how many payload bytes follow. */
    char tag;
    /* Points into the buffer that was read and owns nothing, so it is valid only while that buffer
       is. */
    const uint8_t* payload;
    /* Payload size in bytes: taken from the 8-byte prefix for the length-prefixed tags, fixed for
       the others. */
    uint64_t length;
} Tagged;

/* Reads n bytes as a big-endian unsigned value; bytes 0x01 0x02 with n 2 give 0x0102, which is
   258. Signed values are recovered by the caller's cast, as the INTEGER checks do with (int32_t). */
static uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

/* Reads the values of a buffer up to its Z; returns their number, -1 when malformed. */
static int readTagged(const uint8_t* p, int32_t size, Tagged* out, int max) {
    int32_t at = 0;
    int count = 0;
    /* Stops at the terminating Z, at the end of the buffer, or once max values are stored. In the
       last two cases the final test returns -1 unless a Z follows. */
    while (at < size && p[at] != 'Z' && count < max) {
        Tagged t = {(char)p[at++], NULL, 0};
        /* B, S, M, U, V, W, X and Y carry an 8-byte big-endian length before their payload. L
           appears in the string but is excluded here, so it reaches the fixed 8-byte branch below. */
        if (strchr("BSMUVWXYL", t.tag) != NULL && t.tag != 'L') {
            /* Guards the length prefix itself before be reads it. */
            if (at + 8 > size) return -1;
            t.length = be(p + at, 8);
            at += 8;
        } else if (t.tag == 'L' || t.tag == 'D') {
            t.length = 8;
        } else if (t.tag == 'I') {
            t.length = 4;
        } else if (t.tag == 'T' || t.tag == 'F' || t.tag == 'N') {
            t.length = 0;
        } else {
            return -1;
        }
        /* The comparison is unsigned 64-bit, so a huge announced length is refused rather than
           truncated. With 10 bytes left, a length of 12 returns -1. */
        if ((uint64_t)(size - at) < t.length) return -1;
        t.payload = p + at;
        /* The cast cannot overflow, because the check above keeps the length no larger than size -
           at. */
        at += (int32_t)t.length;
        out[count++] = t;
    }
    return (at < size && p[at] == 'Z') ? count : -1;
}

/* True only when the tag matches and the payload equals text byte for byte, length included. No
   terminator is expected in the payload. */
static int textIs(const Tagged* t, char tag, const char* text) {
    return t->tag == tag && t->length == strlen(text) && memcmp(t->payload, text, t->length) == 0;
}

/* Filled by goParseParams and then passed to every later go call. */
static uint64_t logMask = 0;

/* Copies an error text into a static buffer and frees the original with goFreePointer, so the text
   can still be printed without leaking. Texts over 4095 bytes are cut short. Each call overwrites
   the last copy, so a returned pointer is good only until the next call. */
static char* takeError(char* error) {
    static char copy[4096];
    copy[0] = '\0';
    if (error != NULL) {
        snprintf(copy, sizeof copy, "%s", error);
        goFreePointer(logMask, error);
        return copy;
    }
    return NULL;
}

/* Fetches one row; returns its byte count (0 at the end) and copies it into row. */
static int32_t fetch(uint64_t rows, uint8_t* row, int32_t capacity) {
    char* error = NULL;
    char* values = NULL;
    int32_t count = 0;
    goFetchRow(logMask, rows, &error, &count, &values);
    char* e = takeError(error);
    CHECK(e == NULL, "FetchRow: %s", e);
    /* A null values pointer marks the end of the current result set. */
    if (values == NULL) return 0;
    /* A row larger than capacity counts as a failure, and only capacity bytes are copied. */
    CHECK(count <= capacity, "row of %d bytes", count);
    memcpy(row, values, (size_t)(count <= capacity ? count : capacity));
    /* Freed after the copy, so the caller's row buffer outlives the library's. */
    goFreePointer(logMask, values);
    return count;
}

/* bindCount is given the byte length of bind, not a count of values. On failure, *failure holds
   the takeError copy, and the returned rows value is one the checks below expect to be refused. */
static uint64_t createRows(uint64_t con, const char* text, const uint8_t* bind, uint64_t bindCount, char** failure) {
    char* error = NULL;
    uint64_t rows = 0;
    goCreateRows(logMask, con, (char*)text, bindCount, (char*)bind, &error, &rows);
    *failure = takeError(error);
    return rows;
}

static void closeRows(uint64_t rows) {
    char* error = NULL;
    goCloseRows(logMask, rows, &error);
    char* e = takeError(error);
    CHECK(e == NULL, "CloseRows: %s", e);
}

static char nextResult(uint64_t rows) {
    char* error = NULL;
    /* Starts as '?' so that a result the call leaves unset fails both the 'Y' and the 'N' checks. */
    char avail = '?';
    goNextResult(logMask, rows, &error, &avail);
    char* e = takeError(error);
    CHECK(e == NULL, "NextResult: %s", e);
    return avail;
}

int main(int argc, char** argv) {
    /* A missing port exits with 2, kept apart from status 1 for failed checks. */
    if (argc < 2) {
        fprintf(stderr, "usage: host_session_c PORT [LOG]\n");
        return 2;
    }
    char params[512];
    /* Builds the JSON parameters, with the LOG argument defaulting to "0". The same text goes to
       goParseParams, which sets logMask, and then to goCreateConnection. */
    snprintf(params, sizeof params,
             "{\"host\":\"127.0.0.1\",\"dbs_port\":\"%s\",\"sslmode\":\"DISABLE\",\"logmech\":\"ZB2\","
             "\"user\":\"alice\",\"password\":\"correct horse\",\"cop\":\"false\",\"log\":\"%s\"}",
             argv[1], argc > 2 ? argv[2] : "0");

    char* error = NULL;
    goParseParams(params, &error, &logMask);
    char* e = takeError(error);
    CHECK(e == NULL, "ParseParams: %s", e);

    uint64_t con = 0;
    goCreateConnection(logMask, (char*)"20.00.01", params, &error, &con);
    e = takeError(error);
    /* A failed connection ends the run at once, since every later step needs the handle. */
    if (e != NULL) {
        fprintf(stderr, "CreateConnection: %s\n", e);
        return 1;
    }
    int32_t status = 0;
    goPingConnection(logMask, con, &status);
    CHECK(status == 1, "Ping status %d", status);

    /* Two result sets covering every tag. */
    const uint8_t none[] = {'Z'};
    char* failure = NULL;
    /* A bind buffer holding only Z sends no parameter values. */
    uint64_t rows = createRows(con, "select every type", none, sizeof none, &failure);
    CHECK(failure == NULL, "CreateRows: %s", failure);

    uint64_t activity = 0;
    int32_t metaCount = 0;
    char* meta = NULL;
    goResultMetaData(logMask, rows, &error, &activity, &metaCount, &meta);
    e = takeError(error);
    CHECK(e == NULL, "ResultMetaData: %s", e);
    CHECK(activity == 2, "activity count %llu", (unsigned long long)activity);
    Tagged fields[128];
    /* The metadata must read as 13 columns of 7 tagged values each. Value c*7+2 of each column is
       a one-letter text naming its type, matched in column order against letters. */
    const int metaFields = meta != NULL ? readTagged((const uint8_t*)meta, metaCount, fields, 128) : -1;
    CHECK(metaFields == 13 * 7, "metadata holds %d fields", metaFields);
    const char* letters = "liiidmuvwxysb";
    /* Indexing into fields is done only when the count matched, so it never reads past what
       readTagged filled. */
    for (int c = 0; c < 13 && metaFields == 13 * 7; ++c) {
        char letter[2] = {letters[c], '\0'};
        CHECK(textIs(&fields[c * 7 + 2], 'S', letter), "column %d type letter %c", c + 1,
              (char)fields[c * 7 + 2].payload[0]);
    }
    goFreePointer(logMask, meta);

    uint8_t row[4096];
    int32_t n = fetch(rows, row, sizeof row);
    Tagged v[32];
    int count = n > 0 ? readTagged(row, n, v, 32) : -1;
    CHECK(count == 13, "first row holds %d values", count);
    if (count == 13) {
        CHECK(v[0].tag == 'L' && be(v[0].payload, 8) == 1234567890123ULL, "BIGINT");
        CHECK(v[1].tag == 'I' && (int32_t)be(v[1].payload, 4) == -5, "INTEGER");
        CHECK(v[2].tag == 'I' && (int32_t)be(v[2].payload, 4) == 300, "SMALLINT");
        CHECK(v[3].tag == 'I' && (int32_t)be(v[3].payload, 4) == -7, "BYTEINT");
        /* FLOAT arrives as the 8 bytes of a double in big-endian order. be rebuilds the bit
           pattern in a native integer, and memcpy reinterprets it as a double without breaking
           aliasing rules. */
        uint64_t bits = be(v[4].payload, 8);
        double d;
        memcpy(&d, &bits, sizeof d);
        CHECK(v[4].tag == 'D' && d == 1.5, "FLOAT");
        CHECK(textIs(&v[5], 'M', "123.45"), "DECIMAL");
        CHECK(textIs(&v[6], 'U', "2026-12-13"), "DATE");
        CHECK(textIs(&v[7], 'V', "12:34:56"), "TIME");
        CHECK(textIs(&v[8], 'W', "12:34:56+01:00"), "TIME WITH TIME ZONE");
        CHECK(textIs(&v[9], 'X', "2026-12-13 23:05:01.123456"), "TIMESTAMP");
        CHECK(textIs(&v[10], 'Y', "2026-12-13 23:05:01+01:00"), "TIMESTAMP WITH TIME ZONE");
        CHECK(textIs(&v[11], 'S', "h\xC3\xA9llo"), "VARCHAR");
        CHECK(v[12].tag == 'B' && v[12].length == 3 && v[12].payload[2] == 3, "VARBYTE");
    }
    n = fetch(rows, row, sizeof row);
    count = n > 0 ? readTagged(row, n, v, 32) : -1;
    CHECK(count == 13, "second row holds %d values", count);
    /* The second row of the first set holds only NULLs, tag N with no payload. */
    for (int i = 0; i < count; ++i) CHECK(v[i].tag == 'N', "NULL in column %d", i + 1);
    CHECK(fetch(rows, row, sizeof row) == 0, "end of the first result set");
    /* After the first set runs out, 'Y' moves the rows handle to the second set, whose two rows
       each hold one INTEGER, 7 and then 8. */
    CHECK(nextResult(rows) == 'Y', "second result set");
    for (int expected = 7; expected <= 8; ++expected) {
        n = fetch(rows, row, sizeof row);
        count = n > 0 ? readTagged(row, n, v, 32) : -1;
        /* expected is positive, so comparing the unsigned be result needs no signed cast. */
        CHECK(count == 1 && v[0].tag == 'I' && be(v[0].payload, 4) == (uint64_t)expected, "value %d", expected);
    }
    CHECK(fetch(rows, row, sizeof row) == 0, "end of the second result set");
    /* After the second set, 'N' reports that no third result set exists. */
    CHECK(nextResult(rows) == 'N', "no third result set");
    closeRows(rows);

    /* Bound values of one row come back as the row. */
    const uint8_t bind[] = {'I', 0, 0, 0, 42,
                            'S', 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c',
                            'L', 0, 0, 0, 2, 0x18, 0x71, 0x1A, 0x00,
                            'D', 0x40, 0x04, 0, 0, 0, 0, 0, 0,
                            'N',
                            'B', 0, 0, 0, 0, 0, 0, 0, 2, 0xDE, 0xAD,
                            'Z', 'Z'};
    /* Bound values use the same tags readTagged reads. One Z closes a parameter set and a second Z
       closes the list, so this buffer is one row of six values. */
    rows = createRows(con, "select bound values", bind, sizeof bind, &failure);
    CHECK(failure == NULL, "CreateRows with bound values: %s", failure);
    /* The handle is fetched from and closed only when the request was accepted. */
    if (failure == NULL) {
        n = fetch(rows, row, sizeof row);
        count = n > 0 ? readTagged(row, n, v, 32) : -1;
        CHECK(count == 6, "echoed row holds %d values", count);
        if (count == 6) {
            CHECK(v[0].tag == 'I' && be(v[0].payload, 4) == 42, "echoed INTEGER");
            CHECK(textIs(&v[1], 'S', "abc"), "echoed VARCHAR");
            CHECK(v[2].tag == 'L' && be(v[2].payload, 8) == 9000000000ULL, "echoed BIGINT");
            uint64_t bits = be(v[3].payload, 8);
            double d;
            memcpy(&d, &bits, sizeof d);
            CHECK(v[3].tag == 'D' && d == 2.5, "echoed FLOAT");
            CHECK(v[4].tag == 'N', "echoed NULL");
            CHECK(v[5].tag == 'B' && v[5].length == 2 && v[5].payload[0] == 0xDE, "echoed VARBYTE");
        }
        /* Exactly one echoed row, then the end of the set. */
        CHECK(fetch(rows, row, sizeof row) == 0, "one echoed row");
        closeRows(rows);
    }

    /* A batch of three parameter sets comes back as three rows, read by the gateway field by
     * field. The NULL in the first row's first column is typed only by the rows after it; the
     * other NULLs follow a typed value of their column. */
    const uint8_t batch[] = {'N',
                             'S', 0, 0, 0, 0, 0, 0, 0, 3, 'o', 'n', 'e',
                             'L', 0, 0, 0, 2, 0x18, 0x71, 0x1A, 0x01,
                             'D', 0x3F, 0xE0, 0, 0, 0, 0, 0, 0,
                             'B', 0, 0, 0, 0, 0, 0, 0, 2, 0xBE, 0xEF,
                             'Z',
                             'I', 0xFF, 0xFF, 0xFF, 0xFE,
                             'N',
                             'L', 0xFF, 0xFF, 0xFF, 0xFD, 0xE7, 0x8E, 0xE5, 0xFE,
                             'N',
                             'B', 0, 0, 0, 0, 0, 0, 0, 0,
                             'Z',
                             'I', 0, 0, 0, 3,
                             'S', 0, 0, 0, 0, 0, 0, 0, 6, 't', 'h', 'r', 0xC3, 0xA9, 'e',
                             'N',
                             'D', 0xBF, 0xF4, 0, 0, 0, 0, 0, 0,
                             'N',
                             'Z', 'Z'};
    rows = createRows(con, "select bound values", batch, sizeof batch, &failure);
    CHECK(failure == NULL, "CreateRows with a batch: %s", failure);
    if (failure == NULL) {
        goResultMetaData(logMask, rows, &error, &activity, &metaCount, &meta);
        e = takeError(error);
        CHECK(e == NULL, "ResultMetaData of the batch: %s", e);
        /* The activity count is 3, one for each parameter set in the batch. */
        CHECK(activity == 3, "batch activity count %llu", (unsigned long long)activity);
        goFreePointer(logMask, meta);

        n = fetch(rows, row, sizeof row);
        count = n > 0 ? readTagged(row, n, v, 32) : -1;
        CHECK(count == 5, "batch row 1 holds %d values", count);
        if (count == 5) {
            CHECK(v[0].tag == 'N', "batch row 1 NULL INTEGER");
            CHECK(textIs(&v[1], 'S', "one"), "batch row 1 VARCHAR");
            CHECK(v[2].tag == 'L' && be(v[2].payload, 8) == 9000000001ULL, "batch row 1 BIGINT");
            uint64_t bits = be(v[3].payload, 8);
            double d;
            memcpy(&d, &bits, sizeof d);
            CHECK(v[3].tag == 'D' && d == 0.5, "batch row 1 FLOAT");
            CHECK(v[4].tag == 'B' && v[4].length == 2 && v[4].payload[0] == 0xBE && v[4].payload[1] == 0xEF,
                  "batch row 1 VARBYTE");
        }
        n = fetch(rows, row, sizeof row);
        count = n > 0 ? readTagged(row, n, v, 32) : -1;
        CHECK(count == 5, "batch row 2 holds %d values", count);
        if (count == 5) {
            CHECK(v[0].tag == 'I' && (int32_t)be(v[0].payload, 4) == -2, "batch row 2 INTEGER");
            CHECK(v[1].tag == 'N', "batch row 2 NULL VARCHAR");
            /* Reading as int64_t recovers the negative BIGINT that be returns as an unsigned bit
               pattern. */
            CHECK(v[2].tag == 'L' && (int64_t)be(v[2].payload, 8) == -9000000002LL, "batch row 2 BIGINT");
            CHECK(v[3].tag == 'N', "batch row 2 NULL FLOAT");
            CHECK(v[4].tag == 'B' && v[4].length == 0, "batch row 2 empty VARBYTE");
        }
        n = fetch(rows, row, sizeof row);
        count = n > 0 ? readTagged(row, n, v, 32) : -1;
        CHECK(count == 5, "batch row 3 holds %d values", count);
        if (count == 5) {
            CHECK(v[0].tag == 'I' && be(v[0].payload, 4) == 3, "batch row 3 INTEGER");
            CHECK(textIs(&v[1], 'S', "thr\xC3\xA9" "e"), "batch row 3 VARCHAR");
            CHECK(v[2].tag == 'N', "batch row 3 NULL BIGINT");
            uint64_t bits = be(v[3].payload, 8);
            double d;
            memcpy(&d, &bits, sizeof d);
            CHECK(v[3].tag == 'D' && d == -1.25, "batch row 3 FLOAT");
            CHECK(v[4].tag == 'N', "batch row 3 NULL VARBYTE");
        }
        /* The three parameter sets give exactly three rows, and then the end. */
        CHECK(fetch(rows, row, sizeof row) == 0, "three batch rows");
        closeRows(rows);
    }

    /* A batch whose second row changes a column's type is refused before anything is sent. */
    const uint8_t mixed[] = {'I', 0, 0, 0, 1, 'Z', 'S', 0, 0, 0, 0, 0, 0, 0, 1, 'x', 'Z', 'Z'};
    rows = createRows(con, "select bound values", mixed, sizeof mixed, &failure);
    /* The refusal names the batch row and the bound parameter, both counted from 1, and gives each
       type with its number. */
    CHECK(failure != NULL && strstr(failure, "[Error 502] Batch row 2 bound parameter 1 type VARCHAR (448) differs "
                                             "from batch row 1 type INTEGER (496)") != NULL,
          "mixed batch: %s", failure != NULL ? failure : "(none)");
    /* Closing the handle of a refused batch is expected to fail with an invalid rows handle. */
    goCloseRows(logMask, rows, &error);
    e = takeError(error);
    CHECK(e != NULL && strstr(e, "is not a valid rows handle") != NULL, "rows handle of a refused batch");

    /* A failing request: its text, and a rows handle that is not valid. */
    rows = createRows(con, "select from missing", none, sizeof none, &failure);
    /* A request the gateway rejects returns the gateway's text through failure. */
    CHECK(failure != NULL && strstr(failure, "Object 'missing' does not exist.") != NULL, "failure text: %s",
          failure != NULL ? failure : "(none)");
    goCloseRows(logMask, rows, &error);
    e = takeError(error);
    CHECK(e != NULL && strstr(e, "is not a valid rows handle") != NULL, "rows handle of a failed request");

    goCloseConnection(logMask, con, &error);
    e = takeError(error);
    CHECK(e == NULL, "CloseConnection: %s", e);
    /* Closing the same connection twice: the second close must report an invalid pool handle. */
    goCloseConnection(logMask, con, &error);
    e = takeError(error);
    CHECK(e != NULL && strstr(e, "is not a valid connection pool handle") != NULL, "second close");

    /* The exit status reflects every CHECK in the run, not just the last one. */
    if (failures == 0) printf("host_session_c: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
