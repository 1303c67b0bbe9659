// What a URI or a host hands to the ODBC driver manager, and what drivers hand back, is held
// to the size of the buffers it lands in: too long a connection text is a ConfigError before
// any of it reaches unixODBC, and long names and messages come back cut cleanly. Each test
// ends with the process still running, which is the point: these inputs used to abort it.
#include "sql/sql_test_support.hpp"
#include "zolviai/core/error.hpp"
#include "zolviai/sql/connection.hpp"
#include "zolviai/sql/sql_database.hpp"

#include <gtest/gtest.h>

using namespace zolviai::sql;
using zolviai::ConfigError;
using zolviai::DatabaseError;
using zolviai::testing::TempDir;

namespace {

std::string repeat(std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += part;
    }
    return out;
}

ConnectSettings odbc_settings(std::string text) {
    ConnectSettings s;
    s.engine = Engine::Odbc;
    s.password = "secret-pw";
    s.odbc_connection_string = std::move(text);
    return s;
}

// The connection is refused with a ConfigError whose message holds every one of `parts`.
void expect_refused(const ConnectSettings& s, const std::vector<std::string>& parts) {
    try {
        connect(s);
        ADD_FAILURE() << "connected with " << s.odbc_connection_string.substr(0, 60);
    } catch (const ConfigError& e) {
        const std::string message = e.what();
        for (const auto& part : parts) {
            EXPECT_NE(message.find(part), std::string::npos) << message;
        }
        EXPECT_EQ(message.find("secret-pw"), std::string::npos) << message;
        EXPECT_LT(message.size(), 200u) << message;
    }
}

} // namespace

// unixODBC copies the DRIVER value into a buffer of 1,001 bytes: a longer name (also one of
// fewer characters that takes more bytes) aborted the process inside SQLDriverConnectW.
TEST(OdbcLimits, DriverNamesPastTheLimitAreAConfigError) {
    for (const std::string& driver :
         {std::string(1001, 'x'), std::string(256, 'x'), repeat("\xe2\x82\xac", 334)}) {
        expect_refused(odbc_settings("DRIVER={" + driver + "};SERVER=127.0.0.1"),
                       {"DRIVER", "limit is 255 bytes"});
        expect_refused(odbc_settings("Server=h;driver=" + driver), {"DRIVER", "255"});
    }
    // The same name as a URI gives it.
    try {
        CustomSQLDatabase::from_uri("mssql://sa:secret-pw@127.0.0.1:1/master?driver=" +
                                    std::string(1001, 'x'));
        ADD_FAILURE() << "opened";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("DRIVER"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("secret-pw"), std::string::npos) << e.what();
    }
    // At the limit the name reaches the driver manager, which knows no such driver.
    EXPECT_THROW(connect(odbc_settings("DRIVER={" + std::string(255, 'x') + "}")), DatabaseError);
}

// Every keyword and value has its limit, and so has the whole text; the driver manager's own
// attribute settings are not for a URI to reach. Values as long as real ones still connect.
TEST(OdbcLimits, ConnectionTextsAreBoundedPartByPart) {
    TempDir dir;
    const std::string base = "DRIVER={SQLite3};Database=" + dir.path() + "/limits.db;";
    expect_refused(odbc_settings(base + "PWD={" + std::string(4097, 'p') + "}"),
                   {"PWD", "limit is 4096 bytes"});
    expect_refused(odbc_settings(base + "PWD={" + repeat("}}", 2049) + "}"), {"PWD", "4096"});
    expect_refused(odbc_settings(base + std::string(129, 'K') + "=1"),
                   {"keyword", "limit is 128 bytes"});
    expect_refused(odbc_settings(base + repeat("A=" + std::string(4000, 'a') + ";", 5)),
                   {"connection string is", "limit is 16384 characters"});
    for (const char* own : {"DMStmtAttr", "dmconnattr", "DMEnvAttr"}) {
        expect_refused(odbc_settings(base + own + "=[1]=\\1"), {"may not set"});
    }

    const auto conn = connect(odbc_settings(base + "PWD={" + std::string(4096, 'p') +
                                            "};Extra=" + std::string(4096, 'e')));
    EXPECT_EQ(conn->execute("SELECT 7").rows.at(0).at(0).integer, 7);
}

// A name or message longer than the buffer it is read into comes back as its start, without
// the terminator the driver wrote at the cut.
TEST(OdbcLimits, LongNamesAndMessagesFromTheDriverAreCutCleanly) {
    TempDir dir;
    const auto conn =
        connect(odbc_settings("DRIVER={SQLite3};Database=" + dir.path() + "/names.db"));
    const std::string long_name(600, 'c');
    const ResultSet r = conn->execute("SELECT 1 AS \"" + long_name + "\"");
    ASSERT_EQ(r.columns.size(), 1u);
    const std::string& name = r.columns[0].name;
    EXPECT_GE(name.size(), 500u);
    EXPECT_EQ(long_name.compare(0, name.size(), name), 0) << "not a start of the name";
    EXPECT_EQ(name.find('\0'), std::string::npos);

    try {
        conn->execute("SELECT * FROM " + std::string(3000, 't'));
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("no such table"), std::string::npos) << message.substr(0, 80);
        EXPECT_EQ(message.find('\0'), std::string::npos);
        EXPECT_LT(message.size(), 3000u);
    }
}

// URI parameters become connection-string keywords as they are: one that would add or
// override an attribute (SERVER, DRIVER) is refused before anything connects.
TEST(OdbcLimits, UriParametersThatAreNoKeywordsAreRefused) {
    for (const std::string key : {"SERVER%3Devil", "a%3Bb", "x%7By"}) {
        try {
            CustomSQLDatabase::from_uri("mssql://u:pw@h/db?driver=FreeTDS&" + key + "=1");
            ADD_FAILURE() << "accepted " << key;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("is not an ODBC keyword"), std::string::npos)
                << e.what();
        }
    }
}
