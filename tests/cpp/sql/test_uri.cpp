#include "zolviai/core/error.hpp"
#include "zolviai/sql/uri.hpp"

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
