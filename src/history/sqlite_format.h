// The history file's format: its tables, one step per version, and the
// columns the statements read.
#pragma once

namespace gabbleton::history_format {

// The file's format; a file written by a later format is left alone, an
// earlier one is brought up to this one in place.
inline constexpr int FormatVersion = 2;

// Each step takes a file from the version before it to its own; a new file
// goes through them all, so it has the same columns as an upgraded one.
inline constexpr const char* FormatSteps[FormatVersion] = {
    // 1: the messages and the bans.
    "CREATE TABLE IF NOT EXISTS message ("
    " forum TEXT NOT NULL,"         // the forum's name
    " seq INTEGER NOT NULL,"        // rises by one per message of the forum, never wraps
    " number INTEGER NOT NULL,"     // the number pages show
    " posted INTEGER NOT NULL,"     // seconds, as the server's clock gives them
    " display TEXT NOT NULL,"       // the author as the forum page shows it (HTML)
    " text TEXT NOT NULL,"          // as received
    " xprivate TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " operator INTEGER NOT NULL,"   // the operator's own post
    " removed INTEGER NOT NULL,"    // erased by the operator: only its number is left
    " author TEXT NOT NULL,"        // the author's name as conversation pages show it (HTML)
    " kind INTEGER NOT NULL,"       // 0 said, 1 action, 2 private
    " recipient TEXT NOT NULL,"     // a private message's recipient (HTML)
    " PRIMARY KEY (forum, seq)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS ban (address TEXT PRIMARY KEY, banned INTEGER NOT NULL);",
    // 2: who wrote a message and who may read a private one (digests of
    // session keys; empty in messages of a version-1 file), and the
    // conversation participants, so that sessions outlive the process.
    "ALTER TABLE message ADD COLUMN author_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE message ADD COLUMN private_to TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE IF NOT EXISTS participant ("
    " forum TEXT NOT NULL,"             // the forum's name
    " slot INTEGER NOT NULL,"           // 1..100
    " name TEXT NOT NULL,"              // as entered
    " name_text TEXT NOT NULL,"         // name and address, as the registry holds it
    " id TEXT NOT NULL,"                // digest of the session key, never the key
    " listen_id TEXT NOT NULL,"         // digest of the stream key
    " address TEXT NOT NULL,"
    " sex_age TEXT NOT NULL,"
    " user_agent TEXT NOT NULL,"
    " entry INTEGER NOT NULL,"          // seconds, as the server's clock gives them
    " last_activity INTEGER NOT NULL,"
    " PRIMARY KEY (forum, slot)) WITHOUT ROWID;",
};

// Members sit beside the format's steps: a table any version of the file may
// gain, which a server without members never reads. Their statements are
// prepared at first use, so a read-only file that lacks the table still
// serves its history.
inline constexpr const char* MemberTable =
    "CREATE TABLE IF NOT EXISTS member ("
    " folded TEXT PRIMARY KEY,"      // the name as compared (NFKC, case folded)
    " name TEXT NOT NULL,"           // as given
    " moderator INTEGER NOT NULL,"
    " hash TEXT NOT NULL) WITHOUT ROWID;";  // Argon2id, never the password

inline constexpr const char* Columns =
    "number, posted, display, text, xprivate, url, operator, removed, author, kind, recipient,"
    " author_id, private_to";

inline constexpr const char* ParticipantColumns =
    "forum, slot, name, name_text, id, listen_id, address, sex_age, user_agent, entry,"
    " last_activity";

}  // namespace gabbleton::history_format
