// Connection strings as an operator pastes them into --db or a profile:
// with a password where psql would take one, in a URI's user:password@,
// inside a connection string put in dbname, quoted, with several hosts;
// and text libpq cannot read. Whatever is refused or shown, no password is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "line/conninfo.h"

namespace quelmar::line {
namespace {

// libpq's environment set to known values for each case, and put back.
class ConnInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    Set("PGUSER", "envuser");
    Set("PGHOST", "envhost");
    Set("PGHOSTADDR", nullptr);
    Set("PGPORT", "6543");
    Set("PGDATABASE", "envdb");
    Set("PGSERVICE", nullptr);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const char* name, const char* value) {
    if (std::none_of(saved_.begin(), saved_.end(),
                     [&](const auto& s) { return s.first == name; })) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The value in libpq's quotes, as written after "dbname=".
std::string Quoted(const std::string& value) {
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// The text nested in dbname, levels deep.
std::string Nested(std::string text, int levels) {
  for (int i = 0; i < levels; ++i) text = "dbname=" + Quoted(text);
  return text;
}

constexpr char kUnreadable[] = "(a connection string libpq cannot read)";
constexpr char kPasswordRefused[] =
    "the connection string holds a password: passwords go in ~/.pgpass (or the file PGPASSFILE "
    "names) or PGPASSWORD, never in a connection string";
constexpr char kNestedRefused[] =
    "the connection string's dbname holds another connection string, which libpq would send to "
    "the server as the database's name: write its keywords in the connection string itself";

TEST_F(ConnInfo, PasswordsAndNestedStringsAreRefusedAndNoPasswordIsShown) {
  struct Case {
    const char* name;
    std::string conninfo;
    std::string why;  // empty: taken
    std::string server;
  };
  const Case cases[] = {
      {"a URI's user:password@", "postgresql://station:Pw-Uri-1@db-host:5433/line3",
       kPasswordRefused, "station@db-host:5433/line3"},
      {"a URI's password percent-encoded", "postgresql://station:Pw%2DUri%2D2@db-host/line3",
       kPasswordRefused, "station@db-host:6543/line3"},
      {"a URI's password in its query", "postgresql://db-host/line3?password=Pw-Query-3",
       kPasswordRefused, "envuser@db-host:6543/line3"},
      {"the password keyword", "host=db-host user=station password=Pw-Key-4 dbname=line3",
       kPasswordRefused, "station@db-host:6543/line3"},
      {"a quoted password with a blank and a quote in it",
       R"(password='Pw Key\'5' host=db-host dbname=line3)", kPasswordRefused,
       "envuser@db-host:6543/line3"},
      {"a password in a nested dbname, keyword form",
       "host=db-host dbname='host=other password=Pw-Nest-6 dbname=line3'", kPasswordRefused,
       "envuser@db-host:6543/(a connection string)"},
      {"a password in a nested dbname, URI form",
       "host=db-host dbname=postgresql://station:Pw-Nest-7@other/line3", kPasswordRefused,
       "envuser@db-host:6543/(a connection string)"},
      {"a password in a nested dbname, postgres:// form",
       "dbname=postgres://station:Pw-Nest-8@other/line3", kPasswordRefused,
       "envuser@envhost:6543/(a connection string)"},
      {"a password in a URI's dbname, percent-encoded",
       "postgresql://db-host/?dbname=host%3Dother%20password%3DPw-Nest-9", kPasswordRefused,
       "envuser@db-host:6543/(a connection string)"},
      {"a password three levels down",
       R"(host=db-host dbname='dbname=\'user=station password=Pw-Deep-10\'')", kPasswordRefused,
       "envuser@db-host:6543/(a connection string)"},
      {"a password in a nested text libpq cannot read",
       R"(host=db-host dbname='password=\'Pw-Open-11')", kPasswordRefused,
       "envuser@db-host:6543/(a connection string)"},
      {"a nested connection string without a password",
       "host=db-host dbname='host=other dbname=line3'", kNestedRefused,
       "envuser@db-host:6543/(a connection string)"},
      {"a nested URI without a password", "host=db-host dbname=postgresql://other/line3",
       kNestedRefused, "envuser@db-host:6543/(a connection string)"},
      {"a password deeper than the bound", Nested("password=Pw-Deep-12", 6), kNestedRefused,
       "envuser@envhost:6543/(a connection string)"},
      {"passfile is no password",
       "host=db-host passfile=/etc/quelmar/pgpass user=station dbname=line3", "",
       "station@db-host:6543/line3"},
      {"an empty password is none", "host=db-host password='' user=station dbname=line3", "",
       "station@db-host:6543/line3"},
      {"quoted values", R"(host='db-host' port='5433' user='sta tion' dbname='line \'3\'')", "",
       "sta tion@db-host:5433/line '3'"},
      {"hostaddr over PGHOST", "hostaddr=10.0.0.5 user=station dbname=line3", "",
       "station@10.0.0.5:6543/line3"},
      {"host beside hostaddr", "host=db-host hostaddr=10.0.0.5 user=station dbname=line3", "",
       "station@db-host:6543/line3"},
      {"several hosts and ports", "host=db1,db2 port=5432,5433 user=station dbname=line3", "",
       "station@db1,db2:5432,5433/line3"},
      {"several hosts in a URI", "postgresql://station@db1:5432,db2:5433/line3", "",
       "station@db1,db2:5432,5433/line3"},
      {"an IPv6 address", "postgresql://station@[::1]:5433/line3", "", "station@[::1]:5433/line3"},
      {"a socket folder", "host=/run/postgresql dbname=line3", "",
       "envuser@/run/postgresql:6543/line3"},
      {"the environment fills in the rest", "", "", "envuser@envhost:6543/envdb"},
      {"a URI with nothing but its scheme", "postgresql://", "", "envuser@envhost:6543/envdb"},
      {"a keyword libpq does not know", "host=db-host colour=blue",
       "libpq cannot read the connection string: invalid connection option \"colour\"",
       kUnreadable},
      {"a keyword without its value", "host=db-host dbname",
       "libpq cannot read the connection string: missing \"=\" after \"dbname\" in connection "
       "info string",
       kUnreadable},
      {"an unterminated quote", "host=db-host dbname='line3",
       "libpq cannot read the connection string: unterminated quoted string in connection info "
       "string",
       kUnreadable},
      {"a password in a URI libpq cannot read", "postgresql://station:Pw-Bad-13@[::1/line3",
       kPasswordRefused, kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const bool taken = CheckConnInfo(c.conninfo, &why);
    const std::string server = ServerText(c.conninfo);
    EXPECT_EQ(taken, c.why.empty()) << why;
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(server, c.server);
  }
}

// What PGDATABASE holds is no more shown than the text's own dbname: a
// connection string there never is.
TEST_F(ConnInfo, ADatabaseNameFromTheEnvironmentThatIsAConnectionStringIsNotShown) {
  Set("PGDATABASE", "host=other password=Pw-Env-1");
  EXPECT_EQ(ServerText("host=db-host user=station"), "station@db-host:6543/(a connection string)");
  Set("PGDATABASE", nullptr);
  EXPECT_EQ(ServerText("host=db-host user=station"), "station@db-host:6543/station");
}

// libpq's messages made one line, with whatever could be a password in the
// text masked: as libpq reads it, not only as it is written.
TEST_F(ConnInfo, OneLineMasksThePasswordsOfTheText) {
  struct Case {
    const char* name;
    std::string message;
    std::string conninfo;
    std::string line;
  };
  const Case cases[] = {
      {"the server's reason, without the hint",
       "connection to server at \"db-host\" (10.0.0.5), port 5432 failed: FATAL:  password "
       "authentication failed for user \"station\"\n\tIs the server running?\n",
       "host=db-host user=station", "password authentication failed for user \"station\""},
      {"the whole text repeated", "missing \"=\" after \"x\" in connection info string: \"a b x\"",
       "a b x", "missing \"=\" after \"x\" in connection info string: \"the connection string\""},
      {"a nested dbname's quoted password, as the server repeats its name",
       R"(FATAL:  database "password='Pw 2'" does not exist)",
       R"(host=db-host dbname='password=\'Pw 2\'')", "database \"password='***'\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OneLine(c.message, c.conninfo), c.line);
  }
}

}  // namespace
}  // namespace quelmar::line
