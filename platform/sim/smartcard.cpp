// The simulated smart-card service: its readers, cards and card database, the records of what
// WinSCard and the key storage handed out, and the test controls.
#include "platform/sim/smartcard.h"

#include <algorithm>
#include <stdexcept>

#include "platform/pcsc_lite_calls.h"
#include "platform/sim/security_key_core.h"
#include "platform/sim/smartcard_state.h"
#include "platform/text.h"

namespace qvsim::detail {

namespace {
// The reset hook hands this name back to the pcsc-lite layer, so a library chosen with
// setPcscLiteLibrary lasts only until the next reset.
constexpr const char* kPcscLiteLibrary = "libpcsclite.so.1";
}

// Compares names exactly; a plug-in of a name already present is refused, so at most one reader
// matches. The pointer leads into the readers vector, which applyChanges replaces as a whole, so
// use it only while the service's mutex is held.
ReaderRecord* SmartCardService::findReader(const std::string& name)
{
    const auto it = std::find_if(readers.begin(), readers.end(),
                                 [&](const ReaderRecord& r) { return r.reader.name == name; });
    return it == readers.end() ? nullptr : &*it;
}

// Tells whether the card a handle was opened on is still the one in the reader. The name alone is
// not enough: if card 5 is taken out and put back, it becomes card 6, and a handle that recorded 5
// gets null from then on.
ReaderRecord* SmartCardService::connectedReader(const CardHandleRecord& connection)
{
    ReaderRecord* reader = findReader(connection.reader);
    return reader != nullptr && reader->reader.card && reader->cardSerial == connection.cardSerial ? reader
                                                                                                   : nullptr;
}

const SmartCardType* SmartCardService::findTypeByName(const std::string& name) const
{
    const auto it = std::find_if(types.begin(), types.end(),
                                 [&](const SmartCardType& t) { return t.name == name; });
    return it == types.end() ? nullptr : &*it;
}

// The ATR must match byte for byte, with no mask. Two types may share an ATR, since
// setSmartCardTypes does not refuse that; the earlier one in the list then wins.
const SmartCardType* SmartCardService::findTypeByAtr(const std::vector<std::uint8_t>& atr) const
{
    const auto it = std::find_if(types.begin(), types.end(), [&](const SmartCardType& t) { return t.atr == atr; });
    return it == types.end() ? nullptr : &*it;
}

SmartCardService& smartCardService()
{
    // Built on first use, so code running during static initialisation, in whatever order, finds a
    // constructed service.
    static SmartCardService service;
    return service;
}

// The caller supplies the comparison, and it runs while the service's mutex is held, so it must
// not wait for a thread that needs the service. Checking and counting happen under that one lock,
// so two logons at once cannot spend the same try. The certificates are written only when the
// verdict is Right.
PinVerdict presentPin(const std::string& reader, std::size_t pinLength,
                      const std::function<bool(const std::string& cardPin)>& matches,
                      std::vector<SmartCardCertificate>& certificates)
{
    SmartCardService& service = smartCardService();
    std::lock_guard lock(service.mutex);
    ReaderRecord* record = service.findReader(reader);
    if (record == nullptr || !record->reader.card) return PinVerdict::NoCard;
    // A reference, not a copy: the count must change on the card in the reader, where
    // smartCardPinTriesLeft and removeSmartCard read it later.
    SmartCard& present = *record->reader.card;
    // The driver checks the length before it sends anything: the card never sees such a PIN.
    if (pinLength < present.pinMinLength || pinLength > present.pinMaxLength)
        return PinVerdict::OutOfBounds;
    // Tested before the PIN is compared, so even the right PIN does not revive a blocked card, and
    // the unsigned count below cannot wrap under zero.
    if (present.pinTriesLeft == 0) return PinVerdict::Blocked;
    if (!matches(present.pin)) {
        --present.pinTriesLeft;
        // The wrong PIN that uses the last try already reports Blocked. From 3 tries, three wrong
        // PINs give Wrong (2 left), Wrong (1 left), Blocked (0 left).
        return present.pinTriesLeft == 0 ? PinVerdict::Blocked : PinVerdict::Wrong;
    }
    present.pinTriesLeft = present.pinTryLimit;
    certificates = present.certificates;
    return PinVerdict::Right;
}

// Computes the length the ATR claims for itself, or 0 when fewer bytes are available; bytes beyond
// it are ignored. For 3B 80 80 01 01, T0 announces TD1 (80), which announces TD2 (01), whose
// protocol 1 calls for TCK: 2 + 1 + 1 + 0 historical + 1 = 5. The value of TCK is not verified.
std::size_t atrLength(const BYTE* atr, std::size_t available)
{
    // TS and T0; T0's high nibble tells which of TA1..TD1 follow, its low one the number of
    // historical bytes. Each TDi tells the same of the next group and names a protocol; any
    // protocol but T=0 adds the check byte TCK at the end.
    if (available < 2) return 0;
    std::size_t length = 2;
    // Taken from T0 alone: in each later TDi the low nibble is a protocol number, not a count.
    const std::size_t historical = atr[1] & 0x0F;
    BYTE presence = atr[1];
    bool checkByte = false;
    while (true) {
        const int groupBytes = ((presence >> 4) & 1) + ((presence >> 5) & 1) + ((presence >> 6) & 1) +
                               ((presence >> 7) & 1);
        // Checked before the addition, so the TDi read below lies within the buffer. The loop ends
        // because each further pass needs a TDi, which uses up at least one byte.
        if (length + static_cast<std::size_t>(groupBytes) > available) return 0;
        length += static_cast<std::size_t>(groupBytes);
        // Without bit 7 the group has no TDi, and its last byte must not be read as one.
        if ((presence & 0x80) == 0) break;
        presence = atr[length - 1];  // TDi, the group's last byte
        // Once set it stays set: a card that names T=0 after another protocol still ends with TCK.
        checkByte = checkByte || (presence & 0x0F) != 0;
    }
    length += historical + (checkByte ? 1 : 0);
    return length <= available ? length : 0;
}

namespace {

// The handles handed out stay recorded: their holders still own them and release them later.
const ResetHook resetSmartCards([] {
    SmartCardService& service = smartCardService();
    {
        std::lock_guard lock(service.mutex);
        // The next card serial is not set back along with the readers, so a card handle kept
        // across the reset cannot match a card put in afterwards.
        service.readers.clear();
        service.types.clear();
        service.running = true;
        service.backEnd = SmartCardBackEnd::Simulated;
        ++service.serviceGeneration;  // waits under way end as at a stop
        service.establishedScopes.clear();
        service.propertyCalls.clear();
        service.connections.clear();
        service.transmissions.clear();
    }
    service.changed.notify_all();
    qvplatform::pcsclite::setLibrary(kPcscLiteLibrary);
});

// The computed length must equal the size, so surplus bytes are refused as well as missing ones:
// 3B 00 passes with 2, while 3B 00 00 still computes 2 against a size of 3 and throws.
void checkAtr(const std::vector<std::uint8_t>& atr)
{
    if (atr.size() > 36 || atrLength(atr.data(), atr.size()) != atr.size())
        throw std::invalid_argument("not a well-formed ATR of at most 36 bytes");
}

void checkCard(const SmartCard& card)
{
    checkAtr(card.atr);
    const std::uint32_t known = kSmartCardT0 | kSmartCardT1;
    // Refuses no protocol at all as well as any bit beyond the two known: 0x5 leaves 0x4 after the
    // mask and throws.
    if (card.protocols == 0 || (card.protocols & ~known) != 0)
        throw std::invalid_argument("a card speaks T=0, T=1 or both");
    // Zero tries left is accepted, so a card can be put in already blocked.
    if (card.pinTriesLeft > card.pinTryLimit)
        throw std::invalid_argument("a card has at most its limit of PIN tries left");
    if (card.pinMinLength > card.pinMaxLength)
        throw std::invalid_argument("a card's shortest PIN is at most its longest");
    // Measured in UTF-16 units like the bounds, not in UTF-8 bytes: a two-byte "é" counts as one.
    const std::size_t pinLength = qvplatform::toWide(card.pin).size();
    // An empty PIN means none was set and passes whatever the bounds are.
    if (!card.pin.empty() && (pinLength < card.pinMinLength || pinLength > card.pinMaxLength))
        throw std::invalid_argument("a card's PIN lies within the card's PIN length bounds");
}

// A security key that came into a reader's field (true) or left it.
struct FieldChange {
    bool entered = false;
    std::string key;
};

// Copies the key's name, because the card may be gone from the reader by the time the change is
// reported. An empty reader, or a card that is no security key, adds nothing.
void fieldChangeOf(const std::optional<SmartCard>& card, bool entered, std::vector<FieldChange>& changes)
{
    if (card && card->securityKey) changes.push_back({entered, *card->securityKey});
}

}  // namespace

}  // namespace qvsim::detail

namespace qvsim {

using detail::ReaderRecord;
using detail::smartCardService;

void setSmartCardTypes(const std::vector<SmartCardType>& types)
{
    // All ATRs are checked before the assignment, so one bad entry leaves the old database in
    // place.
    for (const SmartCardType& type : types) detail::checkAtr(type.atr);
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    service.types = types;
}

namespace {

// Applies the changes and hands back the cards the Remove changes took out, in order.
std::vector<SmartCard> applyChanges(const std::vector<SmartCardChange>& changes)
{
    auto& service = smartCardService();
    std::vector<detail::FieldChange> fieldChanges;
    std::vector<SmartCard> takenOut;
    {
        std::lock_guard lock(service.mutex);
        // Applied to a copy first, so that a refused change leaves everything as it was.
        std::vector<ReaderRecord> readers = service.readers;
        // Counted on a copy like the readers, so a refused batch uses up no serial.
        std::uint64_t nextSerial = service.nextCardSerial;
        auto find = [&](const std::string& name) {
            return std::find_if(readers.begin(), readers.end(),
                                [&](const ReaderRecord& r) { return r.reader.name == name; });
        };
        for (const SmartCardChange& change : changes) {
            // Looked up afresh for each change, because adding or erasing a reader invalidates
            // iterators. Each change also sees the earlier ones of its batch: a Remove followed by
            // an Insert on the same reader is accepted.
            const auto it = find(change.reader.name);
            switch (change.kind) {
            case SmartCardChange::Kind::PlugIn: {
                if (it != readers.end())
                    throw std::invalid_argument("reader already plugged in: " + change.reader.name);
                if (change.reader.card) detail::checkCard(*change.reader.card);
                detail::fieldChangeOf(change.reader.card, true, fieldChanges);
                ReaderRecord record;
                record.reader = change.reader;
                record.wideName = qvplatform::toWide(change.reader.name);
                if (record.reader.card) record.cardSerial = nextSerial++;
                readers.push_back(std::move(record));
                break;
            }
            case SmartCardChange::Kind::Unplug:
                if (it == readers.end())
                    throw std::invalid_argument("no such reader: " + change.reader.name);
                // Must come before the erase, which destroys the card. A card that leaves with its
                // reader is reported to its key but is not among the cards handed back.
                detail::fieldChangeOf(it->reader.card, false, fieldChanges);
                readers.erase(it);
                break;
            case SmartCardChange::Kind::Insert:
                if (it == readers.end() || it->reader.card)
                    throw std::invalid_argument("cannot insert a card into " + change.reader.name);
                detail::checkCard(change.card);
                detail::fieldChangeOf(change.card, true, fieldChanges);
                it->reader.card = change.card;
                it->cardSerial = nextSerial++;
                // Swapping a card in one batch leaves the reader occupied before and after, but
                // raises this count by 2, so the swap still shows.
                ++it->cardEvents;
                break;
            case SmartCardChange::Kind::Remove:
                if (it == readers.end() || !it->reader.card)
                    throw std::invalid_argument("no card to remove from " + change.reader.name);
                detail::fieldChangeOf(it->reader.card, false, fieldChanges);
                // Copied before the reset below, with the PIN tries as the logons left them.
                takenOut.push_back(*it->reader.card);
                it->reader.card.reset();
                it->cardSerial = 0;
                ++it->cardEvents;
                break;
            }
        }
        // Reached only when every change was accepted; a throw above skips this, the wake-up and
        // the reports to the keys.
        service.readers = std::move(readers);
        service.nextCardSerial = nextSerial;
    }
    service.changed.notify_all();
    // Outside the service's lock: a key that leaves the field ends the request it works on, and
    // that request's thread may be inside the service.
    for (const detail::FieldChange& change : fieldChanges) {
        // Reported in batch order, so a key taken out and put back in one batch leaves the field
        // first and then enters it.
        if (change.entered)
            keys::enteredField(change.key);
        else
            keys::leftField(change.key);
    }
    return takenOut;
}

}  // namespace

void applySmartCardChanges(const std::vector<SmartCardChange>& changes) { applyChanges(changes); }

void plugInSmartCardReader(const SmartCardReader& reader)
{
    SmartCardChange change;
    change.kind = SmartCardChange::Kind::PlugIn;
    change.reader = reader;
    applySmartCardChanges({change});
}

void unplugSmartCardReader(const std::string& name)
{
    SmartCardChange change;
    change.kind = SmartCardChange::Kind::Unplug;
    change.reader.name = name;
    applySmartCardChanges({change});
}

void insertSmartCard(const std::string& reader, const SmartCard& card)
{
    SmartCardChange change;
    change.kind = SmartCardChange::Kind::Insert;
    change.reader.name = reader;
    change.card = card;
    applySmartCardChanges({change});
}

SmartCard removeSmartCard(const std::string& reader)
{
    SmartCardChange change;
    change.kind = SmartCardChange::Kind::Remove;
    change.reader.name = reader;
    // A single Remove either throws or yields exactly one card, so front() has an element to
    // return.
    return applyChanges({change}).front();
}

std::optional<std::uint32_t> smartCardPinTriesLeft(const std::string& reader)
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    const ReaderRecord* record = service.findReader(reader);
    // No value means there is no card to ask; a value of 0 means a card that is blocked.
    if (record == nullptr || !record->reader.card) return std::nullopt;
    return record->reader.card->pinTriesLeft;
}

void stopSmartCardService()
{
    auto& service = smartCardService();
    {
        std::lock_guard lock(service.mutex);
        // Counts only a real stop: from generation 4, two stops in a row both end at 5.
        if (service.running) ++service.serviceGeneration;
        service.running = false;
    }
    service.changed.notify_all();
}

void startSmartCardService()
{
    auto& service = smartCardService();
    {
        std::lock_guard lock(service.mutex);
        // The generation stays as the stop left it, so contexts from before the stop remain
        // recognisable as old.
        service.running = true;
    }
    service.changed.notify_all();
}

void restartSmartCardService()
{
    // In one step: a thread that notices the stop finds the service running again, as after a
    // restart that has finished.
    auto& service = smartCardService();
    {
        std::lock_guard lock(service.mutex);
        // Raised even if the service was already stopped, unlike in stopSmartCardService.
        ++service.serviceGeneration;
        service.running = true;
    }
    service.changed.notify_all();
}

void cancelSmartCardWaitsAsAtLogOff()
{
    auto& service = smartCardService();
    {
        std::lock_guard lock(service.mutex);
        // A counter apart from the service generation, because a log-off gives waits a different
        // answer from a stop and leaves the service running.
        ++service.cancelGeneration;
    }
    service.changed.notify_all();
}

void setSmartCardBackEnd(SmartCardBackEnd backEnd)
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    // No wait is woken: open contexts keep the back end they were established with.
    service.backEnd = backEnd;
}

SmartCardBackEnd smartCardBackEnd()
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    return service.backEnd;
}

void setPcscLiteLibrary(const std::string& library) { qvplatform::pcsclite::setLibrary(library); }

std::size_t smartCardWaitsUnderWay()
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    return service.waiting;
}

SmartCardObjects liveSmartCardObjects()
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    // The order must follow the fields of SmartCardObjects; all four are sizes, so a swapped pair
    // would still compile. One lock makes them counts of the same moment.
    return {service.contexts.size(), service.cardHandles.size(), service.buffers.size(),
            service.keyStorageHandles.size()};
}

std::vector<std::uint32_t> openSmartCardContextScopes()
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    std::vector<std::uint32_t> scopes;
    // The order is that of iterating the contexts, so the order of establishment the header
    // promises depends on how that container arranges its handles.
    for (const auto& [handle, context] : service.contexts) scopes.push_back(context.scope);
    return scopes;
}

std::vector<std::uint32_t> establishedSmartCardContextScopes()
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    // A reset clears this list but not the open contexts, so afterwards openSmartCardContextScopes
    // can report scopes that are absent here.
    return service.establishedScopes;
}

std::vector<SmartCardConnection> smartCardConnections()
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    return service.connections;
}

std::vector<SmartCardTransmission> smartCardTransmissions()
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    // Returned as a copy made under the lock, so exchanges that follow do not alter what the test
    // holds.
    return service.transmissions;
}

std::vector<KeyStoragePropertyCall> keyStoragePropertyCalls()
{
    auto& service = smartCardService();
    std::lock_guard lock(service.mutex);
    return service.propertyCalls;
}

}  // namespace qvsim
