// The script commands of a remote logon and of the submit step: what they hold after parsing,
// quoted texts with blanks, and the refusals, each naming its line.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/support/raised.h"
#include "tools/logonui/script.h"

namespace {

using qvlogonui::RemoteLogonKind;
using qvlogonui::ScriptError;
using qvlogonui::ScriptStep;
using qvtest::raised;

// The forms share one structure, and password holds the PIN in both certificate forms. A field
// that a form does not name is not checked here.
TEST(ScriptRemote, EachFormHoldsItsTexts)
{
    const auto interactive = qvlogonui::parseScript(
        "scenario unlock\nremote interactive CORP alice \"Pa55 w#rd \\\"x\\\" \\\\\"  # comment\n");
    // An ASSERT, because the lines below dereference the optional, which must not be done when it
    // is empty.
    ASSERT_TRUE(interactive.remoteLogon);
    EXPECT_EQ(interactive.remoteLogon->kind, RemoteLogonKind::Interactive);
    EXPECT_EQ(interactive.remoteLogon->domain, u"CORP");
    EXPECT_EQ(interactive.remoteLogon->user, u"alice");
    EXPECT_EQ(interactive.remoteLogon->password, u"Pa55 w#rd \"x\" \\");
    EXPECT_EQ(interactive.scenario, CPUS_UNLOCK_WORKSTATION);

    // An empty pair of quotes counts as a text, so the domain is given but empty and the words
    // after it keep their places. The script is read as UTF-8: the bytes C3 A4 become the single
    // character U+00E4.
    const auto protectedForm =
        qvlogonui::parseScript("remote interactive-protected \"\" \"Jane Doe\" p\xC3\xA4ss");
    EXPECT_EQ(protectedForm.remoteLogon->kind, RemoteLogonKind::InteractiveProtected);
    EXPECT_EQ(protectedForm.remoteLogon->domain, u"");
    EXPECT_EQ(protectedForm.remoteLogon->user, u"Jane Doe");
    EXPECT_EQ(protectedForm.remoteLogon->password, u"p\u00E4ss");

    const auto certificate = qvlogonui::parseScript(
        "remote certificate \"QV Reader 0\" card-1 ctr-1 \"QV Smart Card CSP\" 1234");
    EXPECT_EQ(certificate.remoteLogon->kind, RemoteLogonKind::Certificate);
    EXPECT_EQ(certificate.remoteLogon->reader, u"QV Reader 0");
    EXPECT_EQ(certificate.remoteLogon->card, u"card-1");
    EXPECT_EQ(certificate.remoteLogon->container, u"ctr-1");
    EXPECT_EQ(certificate.remoteLogon->csp, u"QV Smart Card CSP");
    EXPECT_EQ(certificate.remoteLogon->password, u"1234");

    const auto pin = qvlogonui::parseScript("remote certificate-pin 1234");
    EXPECT_EQ(pin.remoteLogon->kind, RemoteLogonKind::CertificatePin);
    EXPECT_EQ(pin.remoteLogon->password, u"1234");

    // Hex digits are taken in either case, two to a byte: 02 00 0a FF gives four bytes.
    const auto bytes = qvlogonui::parseScript("remote bytes 02000aFF");
    EXPECT_EQ(bytes.remoteLogon->kind, RemoteLogonKind::Bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.remoteLogon->bytes.data(),
                                        bytes.remoteLogon->bytes.data() +
                                            bytes.remoteLogon->bytes.size()),
              (std::vector<std::uint8_t>{0x02, 0x00, 0x0A, 0xFF}));

    // A script without a remote command leaves the optional empty, which is how a caller tells it
    // from a logon whose texts are empty.
    EXPECT_FALSE(qvlogonui::parseScript("select 1").remoteLogon);
}

// Steps have to stay in script order because typing, selecting and submitting build on one
// another. Field numbers may be decimal or hexadecimal: "type 0x2" addresses the same field as
// "type 2".
TEST(ScriptSteps, SelectTypeAndSubmitKeepTheirOrder)
{
    const auto script = qvlogonui::parseScript(
        "type 2 \"first try\"\n"
        "submit\n"
        "select 2\n"
        "type 0x2 Demo-Passw0rd\n"
        "submit cancel\n"
        "select 0\n");
    // Guards the indexing below; with fewer steps the accesses would run past the end of the
    // vector.
    ASSERT_EQ(script.steps.size(), 6u);
    EXPECT_EQ(script.steps[0].kind, ScriptStep::Kind::Type);
    EXPECT_EQ(script.steps[0].field, 2u);
    EXPECT_EQ(script.steps[0].text, u"first try");
    EXPECT_EQ(script.steps[1].kind, ScriptStep::Kind::Submit);
    EXPECT_FALSE(script.steps[1].cancel);
    EXPECT_EQ(script.steps[2].kind, ScriptStep::Kind::Select);
    EXPECT_EQ(script.steps[2].tile, 2u);
    EXPECT_EQ(script.steps[3].text, u"Demo-Passw0rd");
    EXPECT_TRUE(script.steps[4].cancel);
    EXPECT_EQ(script.steps[5].tile, 0u);
    // The select commands alone, as before.
    EXPECT_EQ(script.selections, (std::vector<std::size_t>{2, 0}));
}

TEST(ScriptSteps, RefusalsNameTheLine)
{
    // Pairs of a script and how its message must begin. The rows on order fix a sequence: the
    // scenario first, then at most one remote, then the steps. A submit closes the door to remote
    // just as a select does, though the message speaks only of the select.
    const std::pair<const char*, const char*> cases[] = {
        {"remote", "script line 1: remote takes interactive, interactive-protected, "
                   "certificate, certificate-pin or bytes"},
        {"remote kerberos a b c", "script line 1: unknown remote logon 'kerberos'"},
        {"remote interactive CORP alice", "script line 1: remote interactive takes DOMAIN USER "
                                          "PASSWORD"},
        {"remote interactive CORP alice a b", "script line 1: remote interactive takes"},
        {"remote certificate R C K P", "script line 1: remote certificate takes READER CARD "
                                       "CONTAINER CSP PIN"},
        {"remote certificate-pin", "script line 1: remote certificate-pin takes PIN"},
        {"remote bytes 020", "script line 1: remote bytes takes an even number of hexadecimal "
                             "digits, at least two"},
        {"remote bytes 02zz", "script line 1: remote bytes takes an even number"},
        {"remote bytes \"\"", "script line 1: remote bytes takes an even number"},
        {"remote bytes 02\nremote bytes 02", "script line 2: remote is given twice"},
        {"select 0\nremote bytes 02", "script line 2: remote comes before the first select"},
        {"submit\nremote bytes 02", "script line 2: remote comes before the first select"},
        {"remote bytes 02\nscenario unlock", "script line 2: the scenario comes before remote"},
        {"type 2\nscenario unlock", "script line 1: type takes a field number and a text"},
        {"type x text", "script line 1: type takes a field number and a text"},
        {"type 2 a b", "script line 1: type takes a field number and a text"},
        {"type 2 x\nscenario unlock", "script line 2: the scenario comes before the first "
                                      "select"},
        {"submit now", "script line 1: submit takes nothing or cancel"},
        {"submit cancel cancel", "script line 1: submit takes nothing or cancel"},
        {"\ntype 2 \"open", "script line 2: a quoted text is not closed"},
    };
    for (const auto& row : cases) {
        const auto& text = row.first;  // a reference, not a binding: clang 14 cannot capture those
        const auto& message = row.second;
        SCOPED_TRACE(text);
        const std::string refused =
            raised<ScriptError>([&] { qvlogonui::parseScript(text); }).what();
        // Compares only the beginning, so a row may stop early once the command and line are
        // clear; the full wording is fixed by the rows that spell it out.
        EXPECT_TRUE(refused.starts_with(message)) << refused;
    }
}

// Ten lines give nine steps, because no-user-array sets a property of the whole script and adds no
// step. The same field can be written 23 or 0x17.
TEST(ScriptSteps, ListCheckBoxLinkCancelAndWaitHoldWhatTheUserDoes)
{
    const auto script = qvlogonui::parseScript(
        "no-user-array\n"
        "choose 23 2\n"
        "choose 0x17 \"Demo phone\"\n"
        "check 5 on\n"
        "check 5 off\n"
        "click 28\n"
        "submit cancel 3\n"
        "wait-changed\n"
        "wait-changed 5\n"
        "wait-shown 14 7\n");
    EXPECT_FALSE(script.userArray);
    EXPECT_TRUE(qvlogonui::parseScript("select 0").userArray);
    ASSERT_EQ(script.steps.size(), 9u);
    using Kind = ScriptStep::Kind;
    EXPECT_EQ(script.steps[0].kind, Kind::Choose);
    EXPECT_EQ(script.steps[0].field, 23u);
    // An item made of digits is held as a number, any other as text with the number left empty, so
    // a reader of the step has to look at item before itemText.
    EXPECT_EQ(script.steps[0].item, 2u);
    EXPECT_EQ(script.steps[1].field, 23u);
    EXPECT_FALSE(script.steps[1].item);
    EXPECT_EQ(script.steps[1].itemText, "Demo phone");
    EXPECT_EQ(script.steps[2].kind, Kind::Check);
    EXPECT_TRUE(script.steps[2].checked);
    EXPECT_FALSE(script.steps[3].checked);
    EXPECT_EQ(script.steps[4].kind, Kind::Click);
    EXPECT_EQ(script.steps[4].field, 28u);
    EXPECT_EQ(script.steps[5].kind, Kind::Submit);
    EXPECT_TRUE(script.steps[5].cancel);
    EXPECT_EQ(script.steps[5].cancelAfter, 3u);
    EXPECT_EQ(script.steps[6].kind, Kind::WaitChanged);
    // Without a number the wait is bounded at 60 seconds; the next step shows a given bound
    // replacing it.
    EXPECT_EQ(script.steps[6].waitSeconds, 60u);
    EXPECT_EQ(script.steps[7].waitSeconds, 5u);
    EXPECT_EQ(script.steps[8].kind, Kind::WaitShown);
    EXPECT_EQ(script.steps[8].field, 14u);
    EXPECT_EQ(script.steps[8].waitSeconds, 7u);
    // A plain cancel cancels at the first QueryContinue.
    const auto plain = qvlogonui::parseScript("submit cancel").steps.front();
    EXPECT_TRUE(plain.cancel);
    EXPECT_EQ(plain.cancelAfter, 0u);
}

// Seconds run from 1 to 86400, so 0 and 86401 are both refused. An item of digits that is too
// large for its type is refused as a number and not quietly taken as a text to look for.
TEST(ScriptSteps, NewCommandsRefuseWhatTheyCannotDo)
{
    // "submit cancel x" and "submit cancel 1 2" show that cancel accepts one optional number and
    // nothing more. no-user-array belongs with the settings: it is refused after any of the steps,
    // here after a click, with the wording used for a select.
    const std::pair<const char*, const char*> cases[] = {
        {"choose 23", "script line 1: choose takes a field number and an item"},
        {"choose x 1", "script line 1: choose takes a field number and an item"},
        {"choose 23 99999999999", "script line 1: the item number '99999999999' is too large"},
        {"check 5", "script line 1: check takes a field number and on or off"},
        {"check 5 yes", "script line 1: check takes a field number and on or off"},
        {"click", "script line 1: click takes a field number"},
        {"click 28 29", "script line 1: click takes a field number"},
        {"submit cancel x", "script line 1: submit takes nothing or cancel [N]"},
        {"submit cancel 1 2", "script line 1: submit takes nothing or cancel [N]"},
        {"wait-changed 0", "script line 1: wait-changed takes nothing or a number of seconds"},
        {"wait-changed 86401", "script line 1: wait-changed takes nothing or a number"},
        {"no-user-array now", "script line 1: no-user-array takes nothing"},
        {"wait-shown", "script line 1: wait-shown takes a field number and optional seconds"},
        {"wait-shown 14 0", "script line 1: wait-shown takes a field number and optional"},
        {"click 28\nno-user-array", "script line 2: no-user-array comes before the first select"},
        // Only a terminal asks for a text.
        {"type 12", "script line 1: type takes a field number and a text"},
    };
    for (const auto& row : cases) {
        const auto& text = row.first;  // a reference, not a binding: clang 14 cannot capture those
        const auto& message = row.second;
        SCOPED_TRACE(text);
        const std::string refused =
            raised<ScriptError>([&] { qvlogonui::parseScript(text); }).what();
        EXPECT_TRUE(refused.starts_with(message)) << refused;
    }
}

// At the terminal the commands come one by one; "type N" alone asks for the text there.
TEST(ScriptTerminal, LinesAddStepsOneByOne)
{
    // The flag makes this a terminal parser, which accepts "type 12" without a text. addLine
    // returns true when the line added a step and false for a setting or a comment, so the caller
    // knows whether there is something to carry out.
    qvlogonui::ScriptParser parser(true);
    EXPECT_FALSE(parser.addLine("scenario unlock"));
    EXPECT_FALSE(parser.addLine("   # nothing"));
    EXPECT_TRUE(parser.addLine("type 12"));
    // askText separates a text still to be asked for from one given on the line; the empty text
    // alone would not tell them apart from a typed empty one.
    EXPECT_TRUE(parser.script().steps.back().askText);
    EXPECT_TRUE(parser.script().steps.back().text.empty());
    EXPECT_TRUE(parser.addLine("type 12 typed"));
    EXPECT_FALSE(parser.script().steps.back().askText);
    const std::string refused =
        raised<ScriptError>([&] { parser.addLine("scenario logon"); }).what();
    EXPECT_EQ(refused, "script line 5: the scenario is given twice");
    // A refused line leaves the script as it was.
    EXPECT_EQ(parser.script().steps.size(), 2u);
    // Still the unlock scenario of the first line: the refused command has not overwritten it with
    // logon.
    EXPECT_EQ(parser.script().scenario, CPUS_UNLOCK_WORKSTATION);
}

// ---- The user's hands on keys and cards ----

// What a machine profile puts within reach: a USB key, an NFC key on its reader, and a reader
// holding a card of its own.
qvlogonui::UserReach reach()
{
    // Key names and readers must match what the scripts below write, as the parser checks key and
    // card steps against these lists. pcscLite keeps its default, and a test that needs it on sets
    // it in its own copy.
    qvlogonui::UserReach reach;
    reach.securityKeys = {{"Demo key", qvlogonui::ReachableKey::Usb}, {"Tap key", qvlogonui::ReachableKey::Nfc}};
    reach.cardReaders = {"NFC Reader", "Reader A"};
    return reach;
}

TEST(ScriptHands, KeyAndCardStepsKeepTheirPlaceAmongTheOthersWithTheirLines)
{
    const auto script = qvlogonui::parseScript(
        "select 0\n"
        "key \"Demo key\" unplug   # before the password\n"
        "type 12 pw\n"
        "\n"
        "key \"Demo key\" plug\n"
        "key \"Demo key\" presence wait\n"
        "key \"Tap key\" presence never\n"
        "card remove \"NFC Reader\"\n"
        "key \"Demo key\" touch\n"
        "card insert \"NFC Reader\"\n"
        "submit\n"
        "key \"Tap key\" touch\n",
        reach());
    using Kind = ScriptStep::Kind;
    using Action = ScriptStep::KeyAction;
    // One row for each expected step. action and presence mean something only in Key rows; in the
    // others they are fillers that the loop does not compare. device and insert are compared
    // throughout, so other steps must leave them empty and false.
    const struct {
        Kind kind;
        int line;
        const char* device;
        Action action;
        qvsim::SecurityKeyPresence presence;
        bool insert;
    } expected[] = {
        {Kind::Select, 1, "", Action::Touch, qvsim::SecurityKeyPresence::Touch, false},
        {Kind::Key, 2, "Demo key", Action::Unplug, qvsim::SecurityKeyPresence::Touch, false},
        {Kind::Type, 3, "", Action::Touch, qvsim::SecurityKeyPresence::Touch, false},
        {Kind::Key, 5, "Demo key", Action::Plug, qvsim::SecurityKeyPresence::Touch, false},
        {Kind::Key, 6, "Demo key", Action::Presence, qvsim::SecurityKeyPresence::Wait, false},
        {Kind::Key, 7, "Tap key", Action::Presence, qvsim::SecurityKeyPresence::Never, false},
        {Kind::Card, 8, "NFC Reader", Action::Touch, qvsim::SecurityKeyPresence::Touch, false},
        {Kind::Key, 9, "Demo key", Action::Touch, qvsim::SecurityKeyPresence::Touch, false},
        {Kind::Card, 10, "NFC Reader", Action::Touch, qvsim::SecurityKeyPresence::Touch, true},
        {Kind::Submit, 11, "", Action::Touch, qvsim::SecurityKeyPresence::Touch, false},
        {Kind::Key, 12, "Tap key", Action::Touch, qvsim::SecurityKeyPresence::Touch, false},
    };
    ASSERT_EQ(script.steps.size(), std::size(expected));
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const ScriptStep& step = script.steps[i];
        EXPECT_EQ(step.kind, expected[i].kind);
        EXPECT_EQ(step.line, expected[i].line);
        EXPECT_EQ(step.device, expected[i].device);
        // Leaves the key fields of other steps unchecked, so their defaults may change without
        // touching this test.
        if (step.kind == Kind::Key) {
            EXPECT_EQ(step.keyAction, expected[i].action);
            EXPECT_EQ(step.presence, expected[i].presence);
        }
        EXPECT_EQ(step.insert, expected[i].insert);
        // Key and card steps happen outside the tiles, so they must not make LogonUI select one
        // first; the other kinds in this script do act on a tile.
        EXPECT_EQ(qvlogonui::actsOnTile(step.kind), step.kind != Kind::Key && step.kind != Kind::Card);
    }
    // The select commands alone, as before.
    EXPECT_EQ(script.selections, (std::vector<std::size_t>{0}));
}

// Parsing alone decides these cases: a name unknown to the profile is refused before a session
// could start, and the message repeats it in quotes.
TEST(ScriptHands, StepsTheProfileDoesNotAllowAreRefusedWithTheirLine)
{
    // The same reach with one switch changed. "NFC Reader" is therefore still a known reader, and
    // the refusal of its card step can come only from the pcsc-lite back end.
    qvlogonui::UserReach pcscLite = reach();
    pcscLite.pcscLite = true;
    const struct {
        const char* text;
        qvlogonui::UserReach reach;
        const char* message;
    } cases[] = {
        {"select 0\nkey \"Other key\" touch", reach(),
         "script line 2: the machine profile gives no security key \"Other key\""},
        // Without a profile's keys, every key is unknown.
        {"key \"Demo key\" touch", {}, "script line 1: the machine profile gives no security key \"Demo key\""},
        {"\nkey \"Tap key\" plug", reach(),
         "script line 2: \"Tap key\" is an NFC key: card insert and card remove tap it on its reader and lift it"},
        {"key \"Tap key\" unplug", reach(), "script line 1: \"Tap key\" is an NFC key"},
        {"key \"Demo key\"", reach(), "script line 1: key takes a key's name and touch, plug, unplug or presence"},
        {"key \"Demo key\" tap", reach(), "script line 1: key takes a key's name"},
        {"key \"Demo key\" touch twice", reach(), "script line 1: key takes a key's name"},
        {"key \"Demo key\" presence", reach(), "script line 1: key takes a key's name"},
        {"key \"Demo key\" presence always", reach(), "script line 1: key takes a key's name"},
        {"key", reach(), "script line 1: key takes a key's name"},
        {"card insert \"Reader Z\"", reach(), "script line 1: the machine profile gives no card for the reader \"Reader Z\""},
        {"select 0\ncard remove \"NFC Reader\"", pcscLite,
         "script line 2: card steps need the simulated smart-card service: with the pcsc-lite back end the cards "
         "are pcscd's"},
        {"card tap \"NFC Reader\"", reach(), "script line 1: card takes insert or remove and a reader's name"},
        {"card insert", reach(), "script line 1: card takes insert or remove and a reader's name"},
        {"card insert A B", reach(), "script line 1: card takes insert or remove"},
    };
    // The reach belongs to the row, so an empty one, a full one and the pcsc-lite one can be tried
    // side by side.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string refused = raised<ScriptError>([&] { qvlogonui::parseScript(c.text, c.reach); }).what();
        EXPECT_TRUE(refused.starts_with(c.message)) << refused;
    }
}

// At the terminal the same reach is checked line by line; a refused line adds nothing.
TEST(ScriptHands, TerminalLinesAreCheckedAgainstTheReach)
{
    // The reach is given once, at construction, and holds for the lines that follow.
    qvlogonui::ScriptParser parser(true, reach());
    EXPECT_TRUE(parser.addLine("key \"Demo key\" touch"));
    EXPECT_THROW(parser.addLine("key \"Nobody\" touch"), ScriptError);
    EXPECT_TRUE(parser.addLine("card remove \"Reader A\""));
    ASSERT_EQ(parser.script().steps.size(), 2u);
    EXPECT_EQ(parser.script().steps[1].line, 3);
}

// The limit comes from a byte length kept in 16 bits: 32766 UTF-16 characters take 65532 bytes,
// 65534 with a terminator, and one character more with its terminator would need 65536, above the
// largest value of 65535.
TEST(ScriptRemote, TextsLongerThanACountedStringHoldsAreRefused)
{
    // Exactly at the limit, so the first script must pass with its length unchanged.
    const std::string longest(32766, 'a');
    EXPECT_EQ(qvlogonui::parseScript("remote certificate-pin " + longest)
                  .remoteLogon->password.size(),
              32766u);
    // The appended "a p" adds one character to the user name, making 32767, and then gives a short
    // password. The form is complete, so only the length can be the reason for the refusal.
    const std::string refused = raised<ScriptError>([&] {
                                    qvlogonui::parseScript("remote interactive CORP " + longest +
                                                           "a p");
                                }).what();
    EXPECT_EQ(refused, "script line 1: a text of remote is longer than 32766 characters");
}

}  // namespace

namespace {

// The field is required and the bound optional, 60 seconds if left out. Field numbers are not
// compared with any provider here; the parser only needs them to be numbers.
TEST(ScriptWaitShownTest, NamesTheFieldAndAnOptionalBoundAndRefusesAnythingElse)
{
    const auto script = qvlogonui::parseScript("wait-shown 27\nwait-shown 17 5\n");
    ASSERT_EQ(script.steps.size(), 2u);
    EXPECT_EQ(script.steps[0].kind, qvlogonui::ScriptStep::Kind::WaitShown);
    EXPECT_EQ(script.steps[0].field, 27u);
    EXPECT_EQ(script.steps[0].waitSeconds, 60u);
    EXPECT_EQ(script.steps[1].field, 17u);
    EXPECT_EQ(script.steps[1].waitSeconds, 5u);

    // Covers a missing field, a word and a negative number in its place, both sides of the 1 to
    // 86400 range, and one word too many. They share one message because it describes the whole
    // form of the command.
    for (const char* text : {"wait-shown", "wait-shown x", "wait-shown 27 0", "wait-shown 27 86401",
                             "wait-shown 27 5 5", "wait-shown -1"}) {
        SCOPED_TRACE(text);
        const std::string refused =
            raised<qvlogonui::ScriptError>([&] { qvlogonui::parseScript(text); }).what();
        EXPECT_TRUE(refused.starts_with("script line 1: wait-shown takes a field number"))
            << refused;
    }
}

}  // namespace

namespace {

// A machine with a fingerprint unit and a face unit.
qvlogonui::UserReach sensors()
{
    // Gives no security keys and no card readers, so a script checked against it may use only the
    // sensor steps and those that need no device.
    qvlogonui::UserReach reach;
    reach.fingerprintReader = true;
    reach.faceCamera = true;
    return reach;
}

// A number at the end is the bound in seconds and the words before it are people: "face recognize
// demo unknown S-1-5-21-1-2-3-1001 7" names three and waits up to 7. "unknown" is kept as an
// ordinary word at this stage.
TEST(ScriptSensors, FingerFaceAndWaitTextHoldWhoWhatAndTheirBound)
{
    using Kind = qvlogonui::ScriptStep::Kind;
    using qvlogonui::FaceChange;
    const auto script = qvlogonui::parseScript(
        "select 1\n"
        "finger demo\n"
        "finger \"CORP\\\\jdoe\" 5\n"
        "finger unknown\n"
        "face arrive\n"
        "face track 3\n"
        "face recognize demo unknown S-1-5-21-1-2-3-1001 7\n"
        "face depart\n"
        "wait-text 9 \"Hello, .\\\\demo\"\n"
        "wait-text 32 Scan 12\n",
        sensors());
    // The kind, the people and the bound of each step. Steps without a number carry the default of
    // 60, the select included, so the loop can compare waitSeconds without looking at the kind.
    const struct {
        Kind kind;
        std::vector<std::string> people;
        unsigned seconds;
    } expected[] = {
        {Kind::Select, {}, 60},
        {Kind::Finger, {"demo"}, 60},
        {Kind::Finger, {"CORP\\jdoe"}, 5},
        {Kind::Finger, {"unknown"}, 60},
        {Kind::Face, {}, 60},
        {Kind::Face, {}, 3},
        {Kind::Face, {"demo", "unknown", "S-1-5-21-1-2-3-1001"}, 7},
        {Kind::Face, {}, 60},
        {Kind::WaitText, {}, 60},
        {Kind::WaitText, {}, 12},
    };
    ASSERT_EQ(script.steps.size(), std::size(expected));
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(script.steps[i].kind, expected[i].kind);
        // This script has no blank or comment lines, so a step's line is its index plus one.
        EXPECT_EQ(script.steps[i].line, static_cast<int>(i + 1));
        EXPECT_EQ(script.steps[i].people, expected[i].people);
        EXPECT_EQ(script.steps[i].waitSeconds, expected[i].seconds);
        // The sensors are the user's hands: LogonUI selects no tile for them.
        EXPECT_EQ(qvlogonui::actsOnTile(script.steps[i].kind),
                  script.steps[i].kind != Kind::Finger && script.steps[i].kind != Kind::Face);
    }
    EXPECT_EQ(script.steps[4].faceChange, FaceChange::Arrive);
    EXPECT_EQ(script.steps[5].faceChange, FaceChange::Track);
    EXPECT_EQ(script.steps[6].faceChange, FaceChange::Recognize);
    EXPECT_EQ(script.steps[7].faceChange, FaceChange::Depart);
    EXPECT_EQ(script.steps[8].field, 9u);
    // The text is unescaped like any quoted one: the script holds two backslashes, the step one.
    // An unquoted word such as Scan does as well when it has no blanks.
    EXPECT_EQ(script.steps[8].itemText, "Hello, .\\demo");
    EXPECT_EQ(script.steps[9].field, 32u);
    EXPECT_EQ(script.steps[9].itemText, "Scan");
}

// "finger 5" and "face recognize 5" fail because the number is read as the bound, which leaves
// nobody named. A bound too large for its type, as in "face depart 99999999999", gets the same
// range message as 86401.
TEST(ScriptSensors, RefusalsNameTheLine)
{
    // Has the fingerprint unit but no face unit, which shows that the two are checked separately:
    // a machine with one sensor still refuses the steps of the other.
    qvlogonui::UserReach fingerOnly;
    fingerOnly.fingerprintReader = true;
    // Most rows use a machine with both units, so that the refusal comes from the wording of the
    // command and not from a missing device.
    const struct {
        const char* text;
        qvlogonui::UserReach reach;
        const char* message;
    } cases[] = {
        {"finger", sensors(), "script line 1: finger takes who touches the reader"},
        {"finger 5", sensors(), "script line 1: finger takes who touches the reader"},
        {"finger demo alice", sensors(), "script line 1: finger takes who touches the reader"},
        {"select 0\nfinger demo 0", sensors(),
         "script line 2: the seconds of finger are 1 to 86400, not '0'"},
        {"finger demo 86401", sensors(), "script line 1: the seconds of finger are 1 to 86400"},
        {"finger demo", {}, "script line 1: the machine profile gives no fingerprint unit"},
        {"face", sensors(), "script line 1: face takes arrive, track, depart or recognize"},
        {"face smile", sensors(), "script line 1: face takes arrive, track, depart or recognize"},
        {"face recognize", sensors(), "script line 1: face recognize takes who is in view"},
        {"face recognize 5", sensors(), "script line 1: face recognize takes who is in view"},
        {"face arrive demo", sensors(),
         "script line 1: face arrive takes no one: only a recognition names who is in view"},
        {"face depart 99999999999", sensors(), "script line 1: the seconds of face are 1 to 86400"},
        {"face arrive", fingerOnly, "script line 1: the machine profile gives no face unit"},
        {"wait-text 9", sensors(), "script line 1: wait-text takes a field number, a text"},
        {"wait-text x Hello", sensors(), "script line 1: wait-text takes a field number, a text"},
        {"wait-text 9 \"\"", sensors(), "script line 1: wait-text takes a field number, a text"},
        {"wait-text 9 Hello 0", sensors(), "script line 1: wait-text takes a field number, a text"},
        {"wait-text 9 Hello 5 5", sensors(), "script line 1: wait-text takes a field number, a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string refused =
            raised<ScriptError>([&] { qvlogonui::parseScript(c.text, c.reach); }).what();
        EXPECT_TRUE(refused.starts_with(c.message)) << refused;
    }
}

// The credential is a setting of the dialog and not a step, so the script counts one step, the
// select. The password may be left out and is then empty; the name is kept as written, with a
// machine prefix or in the form user@domain.
TEST(ScriptCredentialDialog, TheIncomingCredentialNeedsTheDialogAndComesOnceBeforeTheSteps)
{
    const auto script = qvlogonui::parseScript(
        "scenario credui 0x10000000\ncredui-in \".\\\\demo\" \"Demo Passw0rd\"\nselect 0\n");
    ASSERT_TRUE(script.credUIIncoming);
    EXPECT_EQ(script.credUIIncoming->name, u".\\demo");
    EXPECT_EQ(script.credUIIncoming->password, u"Demo Passw0rd");
    EXPECT_EQ(script.steps.size(), 1u);
    const auto upn = qvlogonui::parseScript("scenario credui\ncredui-in jdoe@corp.example.com\n");
    EXPECT_EQ(upn.credUIIncoming->name, u"jdoe@corp.example.com");
    EXPECT_EQ(upn.credUIIncoming->password, u"");
    // Choosing the dialog alone brings no incoming credential; the optional stays empty until
    // credui-in is read.
    EXPECT_FALSE(qvlogonui::parseScript("scenario credui\n").credUIIncoming);

    const std::pair<const char*, const char*> cases[] = {
        {"credui-in .\\demo pw", "script line 1: credui-in comes after \"scenario credui\""},
        {"scenario logon\ncredui-in .\\demo pw",
         "script line 2: credui-in comes after \"scenario credui\""},
        {"scenario credui\ncredui-in", "script line 2: credui-in takes a user name"},
        {"scenario credui\ncredui-in a b c", "script line 2: credui-in takes a user name"},
        {"scenario credui\ncredui-in a\ncredui-in b", "script line 3: credui-in is given twice"},
        {"scenario credui\nselect 0\ncredui-in a", "script line 3: credui-in comes before the first select"},
        {"scenario credui\nremote bytes 02\ncredui-in a",
         "script line 3: credui-in and remote do not go together"},
        {"scenario credui\ncredui-in a\nremote bytes 02",
         "script line 3: credui-in and remote do not go together"},
    };
    for (const auto& row : cases) {
        const auto& text = row.first;
        const auto& message = row.second;
        SCOPED_TRACE(text);
        const std::string refused =
            raised<ScriptError>([&] { qvlogonui::parseScript(text); }).what();
        EXPECT_TRUE(refused.starts_with(message)) << refused;
    }
}

}  // namespace
