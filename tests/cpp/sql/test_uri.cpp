#include "zolviai/core/error.hpp"
#include "zolviai/sql/uri.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace zolviai::sql;

TEST(DatabaseUri, ParsesEachSchemeForm) {
    struct Case {
        std::string uri;
        std::string dialect, user, password, host;
        int port;
        std::string database;
    };
    const std::vector<Case> cases = {
        {"postgresql+psycopg2://u:p@db.example:5433/sales", "postgresql", "u", "p", "db.example",
         5433, "sales"},
        {"postgresql://u:p@127.0.0.1/sales", "postgresql", "u", "p", "127.0.0.1", 0, "sales"},
        {"mysql+mysqlconnector://root:secret@localhost:3306/shop", "mysql", "root", "secret",
         "localhost", 3306, "shop"},
        {"mysql://a:b@h:1/d", "mysql", "a", "b", "h", 1, "d"},
        {"mssql+pyodbc://sa:pw@sql.local:1433/master", "mssql", "sa", "pw", "sql.local", 1433,
         "master"},
        {"mssql://sa:pw@sql.local/master", "mssql", "sa", "pw", "sql.local", 0, "master"},
        {"sqlite:///relative/music.db", "sqlite", "", "", "", 0, "relative/music.db"},
        {"sqlite:////tmp/music.db", "sqlite", "", "", "", 0, "/tmp/music.db"},
        {"sqlite://", "sqlite", "", "", "", 0, ""},
    };
    for (const auto& c : cases) {
        const DatabaseUri u = parse_database_uri(c.uri);
        EXPECT_EQ(u.dialect, c.dialect) << c.uri;
        EXPECT_EQ(u.user, c.user) << c.uri;
        EXPECT_EQ(u.password, c.password) << c.uri;
        EXPECT_EQ(u.host, c.host) << c.uri;
        EXPECT_EQ(u.port, c.port) << c.uri;
        EXPECT_EQ(u.database, c.database) << c.uri;
    }
}

TEST(DatabaseUri, QueryParametersDecodePlusAsSpace) {
    const DatabaseUri u =
        parse_database_uri("mssql+pyodbc://sa:pw@h:1433/db?driver=ODBC+Driver+18+for+SQL+Server"
                           "&TrustServerCertificate=yes");
    EXPECT_EQ(u.query.at("driver"), "ODBC Driver 18 for SQL Server");
    EXPECT_EQ(u.query.at("TrustServerCertificate"), "yes");
}

// Passwords with URI delimiters survive a build and parse; plain values are unchanged.
TEST(DatabaseUri, BuiltUrisRoundTripCredentials) {
    const std::vector<std::pair<std::string, std::string>> credentials = {
        {"zolvi", "plain-Pass_1.~"},
        {"user@corp", "p@ss/w:rd#1"},
        {"a b", "%41?&=+;\xc3\xa9"},
        {"", ""},
    };
    for (const auto& [user, password] : credentials) {
        const std::string uri =
            build_database_uri("postgresql+psycopg2", user, password, "127.0.0.1", "5432", "db");
        const DatabaseUri u = parse_database_uri(uri);
        EXPECT_EQ(u.user, user) << uri;
        EXPECT_EQ(u.password, password) << uri;
        EXPECT_EQ(u.host, "127.0.0.1") << uri;
        EXPECT_EQ(u.port, 5432) << uri;
        EXPECT_EQ(u.database, "db") << uri;
    }
    EXPECT_EQ(build_database_uri("mysql+mysqlconnector", "root", "secret", "h", "3306", "shop"),
              "mysql+mysqlconnector://root:secret@h:3306/shop");
}

TEST(DatabaseUri, RejectsUnknownSchemesAndHidesPasswords) {
    const std::vector<std::string> bad = {
        "None://u:topsecret@h:1/d",   // an engine name the agent does not know
        "oracle://u:topsecret@h:1/d", //
        "u:topsecret@h:1/d",          // no scheme
        "postgresql://u:topsecret@/d" // no host
    };
    for (const auto& uri : bad) {
        try {
            parse_database_uri(uri);
            ADD_FAILURE() << "accepted " << uri;
        } catch (const zolviai::ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(redact_database_uri("postgresql://u:p@ss@h:1/d"), "postgresql://u:***@h:1/d");
}

// Every part is held to its limit, measured as decoded: at the limit the URI parses, one byte
// more is a ConfigError that names the part and the limit and never shows the password.
TEST(DatabaseUri, PartsPastTheirLimitsAreRefusedByName) {
    auto padded_uri = [](std::size_t total) {
        std::string uri = "postgresql://u:secret-pw@h/db?";
        for (int k = 0; uri.size() < total; ++k) {
            const std::string key = (k ? "&p" : "p") + std::to_string(k) + "=";
            const std::size_t room = total - uri.size() - key.size();
            uri += key + std::string(std::min<std::size_t>(room, 4000), 'v');
        }
        return uri;
    };
    struct Case {
        std::string part;
        std::size_t limit;
        std::function<std::string(std::size_t)> uri;
    };
    const std::vector<Case> cases = {
        {"the user name", max_uri_user_bytes,
         [](std::size_t n) { return "postgresql://" + std::string(n, 'u') + ":secret-pw@h/db"; }},
        {"the password", max_uri_password_bytes,
         [](std::size_t n) { return "mysql://u:" + std::string(n, 'p') + "@h/db"; }},
        {"the password", max_uri_password_bytes,
         [](std::size_t n) {
             std::string encoded;
             for (std::size_t i = 0; i < n; ++i) {
                 encoded += "%41";
             }
             return "mysql://u:" + encoded + "@h/db";
         }},
        {"the host name", max_uri_host_bytes,
         [](std::size_t n) { return "postgresql://u:secret-pw@" + std::string(n, 'h') + "/db"; }},
        {"the database name", max_uri_database_bytes,
         [](std::size_t n) { return "mssql://u:secret-pw@h/" + std::string(n, 'd'); }},
        {"the database path", max_uri_database_bytes,
         [](std::size_t n) { return "sqlite:///" + std::string(n, 'd'); }},
        {"the value of query parameter 'driver'", max_uri_query_value_bytes,
         [](std::size_t n) { return "mssql://u:secret-pw@h/db?driver=" + std::string(n, 'x'); }},
        {"a query parameter name", max_uri_query_key_bytes,
         [](std::size_t n) { return "mssql://u:secret-pw@h/db?" + std::string(n, 'k') + "=1"; }},
        {"the database URI", max_database_uri_bytes, padded_uri},
    };
    for (const auto& c : cases) {
        EXPECT_NO_THROW(parse_database_uri(c.uri(c.limit))) << c.part << " at its limit";
        try {
            parse_database_uri(c.uri(c.limit + 1));
            ADD_FAILURE() << c.part << " past its limit was accepted";
        } catch (const zolviai::ConfigError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(c.part, 0), 0u) << message;
            EXPECT_NE(message.find("limit is " + std::to_string(c.limit) + " bytes"),
                      std::string::npos)
                << message;
            EXPECT_EQ(message.find("secret-pw"), std::string::npos) << message;
            EXPECT_LT(message.size(), 200u) << "the message repeats the long part";
        }
    }
    EXPECT_EQ(parse_database_uri(cases[2].uri(max_uri_password_bytes)).password,
              std::string(max_uri_password_bytes, 'A'));
}
