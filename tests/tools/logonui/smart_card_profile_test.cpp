// The sample smart-card profile (tools/logonui/smart_card_profile.json) against what it must agree
// with: the default profile's machine, joined to CORP with the domain user jdoe, jdoe's card in
// "Reader A" whose certificate carries jdoe's UPN, the simulated LSA that checks a logon with that
// card, and jdoe's factors at the test identity server (tools/testidp/demo_users.json).
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/ntsecapi.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "platform/text.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tests/support/temp_dir.h"
#include "tools/logonui/lsa_handoff.h"
#include "tools/logonui/profile.h"

namespace {

using json = nlohmann::json;

const std::string kCardProfileSource = QV_SOURCE_DIR;
const std::string kCardProfile = kCardProfileSource + "/tools/logonui/smart_card_profile.json";

json cardFileJson(const std::string& path) { return json::parse(qvtest::readFile(path)); }

TEST(SmartCardProfile, IsTheDefaultMachineJoinedToCorpWithJdoeAndHisCard)
{
    // Everything but the accounts, the domain, the cards and the smart-card switch as in the default
    // profile.
    json cardMachine = cardFileJson(kCardProfile);
    json defaultMachine = json::parse(qvlogonui::defaultProfileText());
    EXPECT_EQ(cardMachine["configuration"]["smartcard_authentication_enabled"], true);
    EXPECT_EQ(cardMachine["configuration"]["store_seeds"], false);
    cardMachine["configuration"].erase("smartcard_authentication_enabled");
    for (json* machine : {&cardMachine, &defaultMachine})
        for (const char* member : {"local_accounts", "domain", "domain_accounts", "smart_cards"})
            machine->erase(member);
    EXPECT_EQ(cardMachine, defaultMachine);

    const auto profile = qvlogonui::loadProfile(kCardProfile);
    ASSERT_TRUE(profile.domain);
    EXPECT_EQ(profile.domain->flatName, "CORP");
    EXPECT_EQ(profile.domain->dnsName, "corp.example.com");
    EXPECT_TRUE(profile.localAccounts.empty());
    ASSERT_EQ(profile.domainAccounts.size(), 1u);
    EXPECT_EQ(profile.domainAccounts[0].domain, "CORP");
    EXPECT_EQ(profile.domainAccounts[0].name, "jdoe");
    EXPECT_EQ(profile.domainAccounts[0].upn, "jdoe@corp.example.com");
    ASSERT_TRUE(profile.smartCards);
    EXPECT_EQ(profile.smartCards->backEnd, qvlogonui::ProfileSmartCardBackEnd::Simulated);
    ASSERT_EQ(profile.smartCards->readers.size(), 1u);
    const auto& reader = profile.smartCards->readers[0];
    EXPECT_EQ(reader.name, "Reader A");
    ASSERT_TRUE(reader.card);
    EXPECT_TRUE(reader.card->inserted);
    EXPECT_FALSE(reader.card->pin.empty());
    ASSERT_EQ(reader.card->certificates.size(), 1u);
    EXPECT_EQ(reader.card->certificates[0].upn, "jdoe@corp.example.com");
    EXPECT_EQ(reader.card->certificates[0].container, "ctr-1");
    // The card's type is in the card database, with its provider.
    ASSERT_EQ(profile.smartCards->cardTypes.size(), 1u);
    EXPECT_EQ(profile.smartCards->cardTypes[0].atr, reader.card->atr);
}

// Applied, the profile gives a machine whose LSA signs jdoe in with the card's PIN, as it will at
// the end of the smart-card road.
TEST(SmartCardProfile, AppliedTheLsaSignsJdoeInWithTheCardAndItsPin)
{
    qvsim::reset();
    qvtest::TempDir root;
    qvsim::setMachineRoot(root.path());
    const auto profile = qvlogonui::loadProfile(kCardProfile);
    qvlogonui::applyProfile(profile);

    NTSTATUS failure = 0;
    const auto package = qvlogonui::lookUpNegotiatePackage(failure);
    ASSERT_TRUE(package) << failure;
    const std::string& pin = profile.smartCards->readers[0].card->pin;
    const qvtest::CspNames names{u"Corp Card", u"Reader A", u"ctr-1", u"Corp Provider"};
    for (const std::string& typed : {pin + "x", pin}) {
        qvtest::Bytes logon = qvtest::certificateLogon(13, qvplatform::toWide(typed), &names);
        const qvlogonui::LsaOutcome outcome =
            qvlogonui::handToLsa(logon.data(), static_cast<ULONG>(logon.size()), *package, CPUS_LOGON);
        EXPECT_EQ(outcome.status, typed == pin ? STATUS_SUCCESS : STATUS_SMARTCARD_WRONG_PIN);
        EXPECT_EQ(outcome.domain, "");
        if (typed == pin) EXPECT_EQ(outcome.user, "jdoe@corp.example.com");
    }
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 3u);
    qvsim::reset();
}

// The server knows jdoe with the second factors the road and its variants use.
TEST(SmartCardProfile, TheIdentityServerKnowsJdoeWithPushAndOath)
{
    const json users = cardFileJson(kCardProfileSource + "/tools/testidp/demo_users.json")["users"];
    ASSERT_TRUE(users.contains("jdoe"));
    const json& jdoe = users["jdoe"];
    std::vector<std::string> types;
    for (const json& factor : jdoe["factors"]) types.push_back(factor["type"].get<std::string>());
    EXPECT_EQ(types, (std::vector<std::string>{"push_accept", "oath"}));
    EXPECT_EQ(jdoe["factors"][0]["value"], "Jdoe phone");
    EXPECT_TRUE(jdoe["oath"].contains(jdoe["factors"][1]["id"].get<std::string>()));
    EXPECT_EQ(jdoe["approval_script"].back(), "ACCEPTED");
    EXPECT_EQ(jdoe["adaptive"]["suggested_action"], "2ndfactor");
    // The users the other roads sign in stay.
    EXPECT_TRUE(users.contains("demo"));
    EXPECT_TRUE(users.contains("keydemo"));
}

}  // namespace
