// Elicited files and deferred large objects end to end: the test gateway asks for them before
// it answers a request and reads the driver's Elicit messages with its own codec.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "peer/elicit_scripts.h"
#include "zembricasql/rows/rows_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;
using zbpeer::Bytes;
using zbpeer::ElicitingResponse;
using zbpeer::ElicitStep;
using zbpeer::Upload;

// The request size limit that SetUp applies; file chunks are expected to be 100 bytes smaller, so
// 1000000 gives chunks of 999900, and a file of two and a half chunks arrives as 999900, 999900
// and 499950 bytes.
constexpr uint32_t kRequestLimit = 1000000;
constexpr size_t kFileChunk = kRequestLimit - 100;
// The using-data limit for deferred large objects; chunks are again 100 bytes smaller (40000), and
// a 100000-byte object arrives as 40008, 40000 and 20000 bytes because the first data body also
// holds 8 leading zero bytes.
constexpr uint32_t kUsingDataLimit = 40100;
constexpr size_t kLobChunk = kUsingDataLimit - 100;

// A database that cannot use an empty upload fails the request, so that the driver's file
// error shows as the cause of the request's error.
Bytes failWhenEmpty(const std::vector<Upload>& uploads) {
    for (const Upload& u : uploads) {
        if (u.byteCount == 0) return zbpeer::failureParcel(3812, "The client file is empty.");
    }
    Bytes ok = zbpeer::statementSuccess(1, 1, 1);
    zbpeer::append(ok, zbpeer::endStatement());
    zbpeer::append(ok, zbpeer::endRequest());
    return ok;
}

// Deterministic content: the low byte of i*131 repeats every 256 bytes and the i/256 term shifts
// it by one each time, so the bytes repeat only every 65536 and data placed at the wrong offset
// does not match.
Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 256);
    return bytes;
}

// Session fixture whose limits are set before any open, with a fresh temporary directory for the
// files the gateway asks for, removed after the base tear-down.
class ElicitEndToEnd : public RowsSession {
protected:
    void SetUp() override {
        RowsSession::SetUp();
        options.maxRequestSize = kRequestLimit;
        options.maxUsingDataSize = kUsingDataLimit;
        // mkdtemp replaces the X's in place, so the template must be a writable array rather than
        // a string literal; on success it holds the created directory's name.
        char pattern[] = "/tmp/zb-elicit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        RowsSession::TearDown();
        std::filesystem::remove_all(dir);
    }

    // extra is passed on to open; the tests pass fragments that begin with a comma, such as the
    // sslmode setting. install then ties elicit to the opened gateway, so its Elicit messages are
    // answered from the registered responses.
    void openWithElicitations(std::string_view extra = "") {
        open(extra);
        zbpeer::ElicitScripts::install(gateway, elicit);
    }

    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // the file before the path is returned and the gateway reads it.
    std::string writeFile(const std::string& name, const Bytes& bytes) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::string dir;
    // Built at construction from the base fixture's scripts, so responses can be added before or
    // after openWithElicitations; it keeps every upload the gateway receives, in order, for the
    // whole test.
    std::shared_ptr<zbpeer::ElicitScripts> elicit = std::make_shared<zbpeer::ElicitScripts>(scripts);
};

TEST_F(ElicitEndToEnd, NamedFileArrivesByteExactInChunksOfTheLimit) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> chunks;
    };
    // An empty file is answered with one empty chunk; a file of exactly one chunk needs no empty
    // chunk after it, while one byte more adds a second chunk of 1 byte.
    const Case cases[] = {
        {"empty", 0, {0}},
        {"small", 1000, {1000}},
        {"exactly one chunk", kFileChunk, {kFileChunk}},
        {"one byte more", kFileChunk + 1, {kFileChunk, 1}},
        {"two and a half chunks", kFileChunk * 5 / 2, {kFileChunk, kFileChunk, kFileChunk / 2}},
    };
    // One connection serves all the cases, so uploads accumulate and each case compares against
    // the count taken before its query.
    openWithElicitations();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = pattern(c.size);
        const std::string path = writeFile(std::string(c.name) + ".dat", content);
        const std::string text = "LOAD FROM '" + path + "' INTO t";
        // The gateway answers this exact request text by eliciting the file at path.
        elicit->add(text, ElicitingResponse{{ElicitStep::file(path)}});
        const size_t before = elicit->uploads().size();

        auto rows = query(text);
        ASSERT_TRUE(rows);
        const std::vector<Upload> uploads = elicit->uploads();
        ASSERT_EQ(uploads.size(), before + 1);
        const Upload& upload = uploads.back();
        EXPECT_EQ(upload.fault, "");
        EXPECT_TRUE(upload.ended);
        EXPECT_EQ(upload.chunkSizes, c.chunks);
        // Compared with == inside EXPECT_TRUE so that a mismatch of up to 2.5 MB does not print
        // both buffers.
        EXPECT_TRUE(upload.data == content);
        // The Elicit messages carry the request's own number, class Response, kind Elicit.
        const std::vector<zbpeer::ReceivedMessage> starts = requests(zbpeer::kStart);
        // The upload belongs to the latest Start message, which is the request just made.
        EXPECT_EQ(upload.requestNumber, starts.back().header.requestNumber);
        // This checks every Elicit message received so far, including those of the earlier cases.
        for (const zbpeer::ReceivedMessage& m : requests(zbpeer::kElicit)) {
            EXPECT_EQ(m.header.messageClass, zbpeer::kClassResponse);
        }
    }
}

// Over TLS each message travels in a WebSocket frame whose header is written in front of the
// message in the same buffer; the chunks arrive the same.
TEST_F(ElicitEndToEnd, UploadsOverTlsArriveByteExact) {
    const Bytes content = pattern(kFileChunk * 5 / 2);
    const std::string path = writeFile("tls.dat", content);
    const std::string fileText = "LOAD FROM '" + path + "' INTO t";
    elicit->add(fileText, ElicitingResponse{{ElicitStep::file(path)}});
    const std::string lobText = "INSERT INTO t VALUES (?)";
    elicit->add(lobText, ElicitingResponse{{ElicitStep::data(1)}});
    // The responses are registered first; the extra option requires TLS for this connection.
    openWithElicitations(R"(,"sslmode":"REQUIRE")");

    ASSERT_TRUE(query(fileText));
    const Upload file = elicit->uploads().back();
    EXPECT_EQ(file.fault, "");
    EXPECT_EQ(file.chunkSizes, (std::vector<size_t>{kFileChunk, kFileChunk, kFileChunk / 2}));
    EXPECT_TRUE(file.data == content);

    const Bytes object = pattern(kLobChunk * 5 / 2);
    ASSERT_TRUE(query(lobText, {sqldriver::NamedValue{1, object}}));
    const Upload lob = elicit->uploads().back();
    EXPECT_EQ(lob.chunkSizes, (std::vector<size_t>{8 + kLobChunk, kLobChunk, kLobChunk / 2}));
    Bytes expected(8, 0);
    zbpeer::append(expected, object);
    EXPECT_TRUE(lob.data == expected);

    const std::vector<zbpeer::ReceivedMessage> elicits = requests(zbpeer::kElicit);
    // Three messages carry the file's chunks and three the object's; neither upload ends with an
    // empty chunk.
    ASSERT_EQ(elicits.size(), 6u);
    for (const zbpeer::ReceivedMessage& m : elicits) EXPECT_TRUE(m.overTls);
}

TEST_F(ElicitEndToEnd, FilesTheDriverWillNotSendAreAnsweredEmptyAndReported) {
    // The file exists, but the request text of its case never names it, so the naming rule refuses
    // it.
    const std::string present = writeFile("present.csv", pattern(10));
    const std::string missing = dir + "/missing.csv";
    const std::string fifo = dir + "/pipe";
    // The FIFO case checks that a FIFO is refused as not a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string asked;     // the name in the ELICITFILE parcel
        std::string request;   // the request text
        std::string cause;
    };
    const Case cases[] = {
        {"not named by the request", present, "INSERT INTO t SELECT * FROM staged", "not named by the request"},
        {"missing", missing, "LOAD '" + missing + "'", "No such file or directory"},
        {"a FIFO", fifo, "LOAD '" + fifo + "'", "not a regular file"},
        {"a directory", dir, "LOAD '" + dir + "'", "not a regular file"},
    };
    openWithElicitations();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal is still answered with a single empty, ended chunk, and failWhenEmpty then
        // fails the request with 3812.
        elicit->add(c.request, ElicitingResponse{{ElicitStep::file(c.asked)}, failWhenEmpty});
        const size_t before = elicit->uploads().size();

        const Error err = queryError(c.request);
        ASSERT_TRUE(err);
        const std::vector<Upload> uploads = elicit->uploads();
        ASSERT_EQ(uploads.size(), before + 1);
        EXPECT_EQ(uploads.back().chunkSizes, std::vector<size_t>{0});
        EXPECT_TRUE(uploads.back().ended);
        const std::string& t = err.text();
        EXPECT_NE(t.find("[Error 3812] The client file is empty."), std::string::npos) << t;
        const std::string opened =
            "File " + c.asked + " was requested by the Zembrica Database and could not be opened";
        const size_t at = t.find(opened);
        ASSERT_NE(at, std::string::npos) << t;
        // The first "Caused by" comes before the file message, which shows the file error nested
        // as the cause of the database error.
        EXPECT_GT(at, t.find("Caused by ")) << "the file error is the cause of the database error";
        // The reason for the refusal follows the file message.
        EXPECT_NE(t.find("Caused by " + c.cause, at), std::string::npos) << t;
    }
}

// The driver reads each chunk while the database answers the one before, so the file is cut
// short after its first chunk, at a point that leaves the second chunk whole whenever it is
// read: the third chunk, read after the answer to the first, is the one that comes up short.
TEST_F(ElicitEndToEnd, FileThatEndsEarlyIsFinishedWithAnEmptyChunkAndReported) {
    // Three full chunks (2999700 bytes) before the cut.
    const std::string path = writeFile("shrinking.dat", pattern(kFileChunk * 3));
    const std::string text = "LOAD FROM '" + path + "'";
    ElicitingResponse response{{ElicitStep::file(path)}, [](const std::vector<Upload>&) {
                                   return zbpeer::failureParcel(3813, "The client file is incomplete.");
                               }};
    // Runs as the gateway receives each chunk; once only the first has arrived, the file is cut to
    // 1999810 bytes, which still holds the whole second chunk whether or not the driver has read
    // it yet.
    response.onChunk = [path](const Upload& upload) {
        if (upload.chunkSizes.size() == 1) {
            ASSERT_EQ(::truncate(path.c_str(), kFileChunk * 2 + 10), 0);
        }
    };
    elicit->add(text, response);
    openWithElicitations();

    const Error err = queryError(text);
    ASSERT_TRUE(err);
    const std::vector<Upload> uploads = elicit->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // The third read finds 10 bytes where 999900 were expected; an empty chunk is sent in its
    // place, and the report gives 999890 bytes (kFileChunk - 10) missing.
    EXPECT_EQ(uploads[0].chunkSizes, (std::vector<size_t>{kFileChunk, kFileChunk, 0}));
    EXPECT_TRUE(uploads[0].ended);
    const std::string& t = err.text();
    EXPECT_NE(t.find("[Error 3813] The client file is incomplete."), std::string::npos) << t;
    const size_t at = t.find("Failure reading from resource " + path);
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_NE(t.find("Caused by the file ended " + std::to_string(kFileChunk - 10) + " bytes early", at),
              std::string::npos)
        << t;
}

// A chunk's reply that fails ends the request with the connection's error, although the next
// chunk has already been read (or found missing) meanwhile: nothing more is sent, no file error
// is reported, and the connection is closed.
TEST_F(ElicitEndToEnd, FailedChunkReplyEndsTheUploadThoughTheNextChunkWasRead) {
    struct Case {
        const char* name;
        int failedChunk;  // the Elicit message whose reply fails, counted from 1
        zbpeer::Fault fault;
        bool cutShort;    // the file is cut short after its first chunk, before its third is read
        std::chrono::milliseconds deadline;  // 0: none
        std::string error;
    };
    const Case cases[] = {
        {"reply to the first chunk lost", 1, zbpeer::Fault::CloseBeforeReply, false, {},
         "Failure receiving message header"},
        {"file cut short, then the reply to the second chunk lost", 2, zbpeer::Fault::CloseBeforeReply, true, {},
         "Failure receiving message header"},
        {"deadline while the second chunk's reply is awaited", 2, zbpeer::Fault::NeverAnswer, true,
         std::chrono::milliseconds(500),
         "The wait for the reply to the Elicit Response message was abandoned"},
    };
    // Each case opens and closes its own connection, because a failed chunk reply leaves the
    // socket closed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewriting cut.dat restores its full three chunks after an earlier case's truncation.
        const std::string path = writeFile("cut.dat", pattern(kFileChunk * 3));
        const std::string text = "LOAD FROM '" + path + "'";
        ElicitingResponse response{{ElicitStep::file(path)}};
        if (c.cutShort) {
            response.onChunk = [path](const Upload& upload) {
                if (upload.chunkSizes.size() == 1) {
            ASSERT_EQ(::truncate(path.c_str(), kFileChunk * 2 + 10), 0);
        }
            };
        }
        elicit->add(text, response);
        openWithElicitations();
        // A shared atomic counter, copied into faultOf along with the case, numbers this case's
        // Elicit messages from 1.
        auto elicits = std::make_shared<std::atomic<int>>(0);
        // Set after openWithElicitations; replies still come from elicit, and only the
        // failedChunk-th message gets the case's fault.
        gateway.setScript(zbpeer::kElicit,
                          zbpeer::Script{.reply = [this](const zbpeer::ReceivedMessage& m) { return elicit->answer(m); },
                                         .faultOf = [elicits, c](const zbpeer::ReceivedMessage&) {
                                             return ++*elicits == c.failedChunk ? c.fault : zbpeer::Fault::None;
                                         }});
        const size_t before = requests(zbpeer::kElicit).size();

        // In the deadline case the wait ends after 500 ms because the gateway never answers; the
        // other cases run without a deadline and end on the closed connection.
        WithCancelResult scoped = c.deadline.count() > 0 ? withTimeout(Context::background(), c.deadline)
                                                         : withCancel(Context::background());
        const auto start = std::chrono::steady_clock::now();
        const Error err = conn->QueryContext(scoped.context, text).error();
        // Ten seconds bounds each case, so a driver that waited for the reply indefinitely fails
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
        // Even when the file was cut short, the connection's error is the only one reported.
        EXPECT_EQ(err.text().find("Failure reading from resource"), std::string::npos) << err.text();
        // No Elicit message follows the one whose reply failed.
        EXPECT_EQ(requests(zbpeer::kElicit).size(), before + static_cast<size_t>(c.failedChunk));
        EXPECT_FALSE(session().m_socket);
        // Cancel the context and drop the connection and pool so that the next case opens afresh.
        scoped.cancel();
        conn.reset();
        pool->Close();
        pool.reset();
    }
}

TEST_F(ElicitEndToEnd, EveryFileErrorOfOneRequestIsReported) {
    const std::string missing = dir + "/first.csv";
    const std::string present = writeFile("second.csv", pattern(100));
    const std::string text = "LOAD '" + missing + "', '" + present + "'";
    // The missing first file is answered empty, yet the second file is still elicited and sent
    // whole; failWhenEmpty fails the request because of the first.
    elicit->add(text, ElicitingResponse{{ElicitStep::file(missing), ElicitStep::file(present)}, failWhenEmpty});
    openWithElicitations();

    const Error err = queryError(text);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("File " + missing + " was requested"), std::string::npos) << err.text();
    const std::vector<Upload> uploads = elicit->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].data, pattern(100));
}

// The database asks for the procedure's source file while it compiles the procedure.
TEST_F(ElicitEndToEnd, ProcedureCreationSendsItsSourceFile) {
    const Bytes source = pattern(5000);
    const std::string path = writeFile("p.c", source);
    // The path is a word of the EXTERNAL NAME literal after its '!' marks, and the naming rule
    // accepts it as named by the request.
    const std::string text = "CREATE PROCEDURE p (IN a INTEGER) LANGUAGE C EXTERNAL NAME 'CS!p!" + path + "'";
    elicit->add(text, ElicitingResponse{{ElicitStep::file(path)}});
    openWithElicitations();

    auto rows = query(text);
    ASSERT_TRUE(rows);
    const std::vector<Upload> uploads = elicit->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].ended);
    EXPECT_TRUE(uploads[0].data == source);
    // Sent as a procedure: the piece-numbering parcel comes first.
    const std::vector<zbpeer::ReceivedMessage> starts = requests(zbpeer::kStart);
    const auto parcels = zbpeer::splitParcels(starts.back().body());
    ASSERT_TRUE(parcels && !parcels->empty());
    EXPECT_EQ(parcels->front().flavor, 128);
}

TEST_F(ElicitEndToEnd, DeferredObjectOfTwoAndAHalfChunks) {
    const Bytes object = pattern(kLobChunk * 5 / 2);
    const std::string text = "INSERT INTO t VALUES (?)";
    // The connection's first token is 1.
    elicit->add(text, ElicitingResponse{{ElicitStep::data(1)}});
    openWithElicitations();

    auto rows = query(text, {sqldriver::NamedValue{1, object}});
    ASSERT_TRUE(rows);
    const std::vector<Upload> uploads = elicit->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].fault, "");
    EXPECT_EQ(uploads[0].chunkSizes, (std::vector<size_t>{8 + kLobChunk, kLobChunk, kLobChunk / 2}));
    // The expected upload is 8 zero bytes followed by the bound object.
    Bytes expected(8, 0);
    zbpeer::append(expected, object);
    EXPECT_TRUE(uploads[0].data == expected);
    // Taken from the connection when asked for.
    std::lock_guard<std::mutex> lock(session().m_mutexDeferredLobs);
    EXPECT_TRUE(session().m_mapDeferredLobs.empty());
}

TEST_F(ElicitEndToEnd, ReplyWithoutReceivedParcelEndsTheRequest) {
    const std::string text = "INSERT INTO t VALUES (?)";
    ElicitingResponse response{{ElicitStep::data(1)}};
    // The gateway's reply to the Elicit message carries a Success parcel where the driver expects
    // Received Elicit Data.
    response.receivedFlavor = zbpeer::kFlavorSuccess;
    elicit->add(text, response);
    openWithElicitations();

    const Error err =
        conn->QueryContext(Context::background(), text, {sqldriver::NamedValue{1, pattern(100000)}}).error();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("The Zembrica Database did not provide expected Received Elicit Data parcel"),
              std::string::npos)
        << err.text();
    // The 100000-byte object would need three chunks, but the driver stops after the first reply.
    EXPECT_EQ(requests(zbpeer::kElicit).size(), 1u);
}

// The u32 token of the parcel and the connection's signed token are the same 32 bits.
TEST_F(ElicitEndToEnd, TokensCompareByTheirBits) {
    openWithElicitations();
    struct Case {
        const char* name;
        int32_t stored;   // the connection's token (none: nothing stored)
        uint32_t asked;   // the token in the parcel
        Bytes expected;   // the data parcels' bodies
    };
    // The first two stored tokens match the asked bits; 0x80000007 differs from 7 in its top bit,
    // so nothing is found and only the 8 zero bytes are sent.
    const Case cases[] = {
        {"largest token", INT32_MAX, 0x7FFFFFFF, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}},
        {"negative token", -5, 0xFFFFFFFB, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}},
        {"unknown token: an empty object", 7, 0x80000007, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(session().m_mutexDeferredLobs);
            // Stored straight into the session's map, under its mutex, as a deferred object of
            // three bytes.
            session().m_mapDeferredLobs[c.stored] = {1, 2, 3};
        }
        // Each case gets its own request text, so its registered response is the one used.
        const std::string text = std::string("SELECT ") + c.name;
        elicit->add(text, ElicitingResponse{{ElicitStep::data(c.asked)}});
        auto rows = query(text);
        ASSERT_TRUE(rows);
        const Upload upload = elicit->uploads().back();
        EXPECT_TRUE(upload.data == c.expected);
        EXPECT_EQ(upload.chunkSizes.size(), 1u);
        std::lock_guard<std::mutex> lock(session().m_mutexDeferredLobs);
        // Clearing the map keeps one case's entry from answering the next case.
        session().m_mapDeferredLobs.clear();
    }
}

TEST_F(ElicitEndToEnd, LimitsOfAHundredBytesOrLessAreRefused) {
    for (const uint32_t limit : {100u, 40u}) {
        SCOPED_TRACE(limit);
        // Each limit needs a new connection because open reads the options; the pool may not exist
        // yet on the first pass.
        conn.reset();
        if (pool) pool->Close();
        options.maxRequestSize = limit;
        options.maxUsingDataSize = limit;
        const std::string path = writeFile("small.dat", pattern(10));
        const std::string fileText = "LOAD '" + path + "'";
        // Both responses are registered again for each new connection.
        elicit->add(fileText, ElicitingResponse{{ElicitStep::file(path)}, failWhenEmpty});
        const std::string lobText = "INSERT INTO t VALUES (?)";
        elicit->add(lobText, ElicitingResponse{{ElicitStep::data(1)}});
        openWithElicitations();
        const size_t starts = requests(zbpeer::kStart).size();

        // A file: the database gets its empty last chunk, and the request's error says why.
        const Error fileError = queryError(fileText);
        ASSERT_TRUE(fileError);
        EXPECT_NE(fileError.text().find("File " + path + " was requested by the Zembrica Database, whose request size "
                                        "limit of " + std::to_string(limit) + " bytes leaves no room for file data"),
                  std::string::npos)
            << fileError.text();
        // Even with no room for data, the file is answered with one empty chunk.
        EXPECT_EQ(elicit->uploads().back().chunkSizes, std::vector<size_t>{0});

        // A deferred object: refused before the request is sent.
        const Error lobError =
            conn->QueryContext(Context::background(), lobText, {sqldriver::NamedValue{1, pattern(70000)}}).error();
        ASSERT_TRUE(lobError);
        EXPECT_NE(lobError.text().find("using-data size limit of " + std::to_string(limit) + " bytes"),
                  std::string::npos)
            << lobError.text();
        // Only the file request reached the gateway; the object request failed in the driver
        // before any Start message was sent.
        EXPECT_EQ(requests(zbpeer::kStart).size(), starts + 1);
    }
}

}  // namespace
}  // namespace zembrica
