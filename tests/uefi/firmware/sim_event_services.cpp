// Events, the simulated timer, Stall, and the console: ConOut records every
// OutputString, ConIn reads from the queue of pressed keys.
//
// Time passes only when the caller waits: Stall moves the clock on, and
// WaitForEvent moves it to the moment the first of its events fires (a timer
// or a queued key). A wait that nothing can end is reported as misuse.
#include "sim_internal.hpp"

namespace sim {

namespace {

// The time at which the front queued key becomes readable, or nothing when no key is queued. Only
// the front key counts, because keys are read strictly in queue order.
std::optional<uint64_t> next_key_time(const std::deque<queued_key>& keys) {
    if (keys.empty()) return std::nullopt;
    return keys.front().at;
}

// Shared body of the console services that do nothing. It logs the call under the given name, lets
// an injected status replace the answer, and otherwise succeeds.
EFI_STATUS text_success(const char* service) {
    firmware& fw = active();
    if (auto injected = fw.enter({service, {}})) return *injected;
    return fw.finish(EFI_SUCCESS);
}

}  // namespace

// Maps an EFI_EVENT back to its record by comparing its address with each record in fw.events, so
// only handles the firmware handed out match. A closed or foreign handle is reported as misuse and
// gives null, which every caller below turns into EFI_INVALID_PARAMETER.
event_record* services::event_of(firmware& fw, EFI_EVENT event) {
    for (auto& e : fw.events)
        if (&e == event) {
            if (e.closed) {
                fw.report_misuse("use of a closed event");
                return nullptr;
            }
            return &e;
        }
    fw.report_misuse("use of an event the firmware did not create");
    return nullptr;
}

// A key event is signaled while the front key is due, with no flag kept. A timer whose trigger has
// passed latches signaled. A periodic timer then rearms one period after its old trigger, not
// after the clock: a trigger of 100 with period 30, checked at clock 175, becomes signaled and
// next triggers at 130. A one-shot timer drops its trigger.
bool services::is_signaled(firmware& fw, event_record& e) {
    if (e.is_key_event) return !fw.keys.empty() && fw.keys.front().at <= fw.clock;
    if (e.trigger && *e.trigger <= fw.clock) {
        e.signaled = true;
        e.trigger = e.period ? std::optional<uint64_t>(*e.trigger + e.period) : std::nullopt;
    }
    return e.signaled;
}

void services::install_events(EFI_BOOT_SERVICES& bs) {
    // CreateEvent refuses a null out pointer, a type asking for both wait and signal notification,
    // and either notification without a function. Otherwise the record is appended, and the
    // address of that record is the handle returned.
    bs.CreateEvent = [](uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event) {
        firmware& fw = active();
        if (auto injected = fw.enter({"CreateEvent", {type, tpl, as_value(reinterpret_cast<void*>(notify)),
                                                      as_value(context)}}))
            return *injected;
        bool wait = type & EVT_NOTIFY_WAIT, signal = type & EVT_NOTIFY_SIGNAL;
        if (!event || (wait && signal) || ((wait || signal) && !notify)) return fw.finish(EFI_INVALID_PARAMETER);
        fw.events.emplace_back(type, tpl, notify, context);
        *event = &fw.events.back();
        return fw.finish(EFI_SUCCESS);
    };
    // SetTimer first clears any old trigger and period, so TimerCancel simply leaves them cleared.
    // The time counts from the current clock. A periodic timer given 0 gets period 1, so each
    // rearm moves forward and a wait on it cannot spin at one instant.
    bs.SetTimer = [](EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time) {
        firmware& fw = active();
        if (auto injected = fw.enter({"SetTimer", {as_value(event), type, trigger_time}})) return *injected;
        event_record* e = event_of(fw, event);
        // Only events created with the timer type can be armed. Delay types past TimerRelative are
        // refused.
        if (!e || !(e->type & EVT_TIMER) || type > TimerRelative) return fw.finish(EFI_INVALID_PARAMETER);
        e->trigger.reset();
        e->period = 0;
        if (type != TimerCancel) {
            e->trigger = fw.clock + trigger_time;
            if (type == TimerPeriodic) e->period = trigger_time ? trigger_time : 1;
        }
        return fw.finish(EFI_SUCCESS);
    };
    // WaitForEvent validates every handle before it waits. One bad handle fails the whole call. A
    // signal-notify event fails it with EFI_UNSUPPORTED, and its position is written to index.
    bs.WaitForEvent = [](UINTN count, EFI_EVENT* list, UINTN* index) {
        firmware& fw = active();
        if (auto injected = fw.enter({"WaitForEvent", {count, as_value(list)}})) return *injected;
        if (count == 0 || !list || !index) return fw.finish(EFI_INVALID_PARAMETER);
        std::vector<event_record*> waited;
        for (UINTN i = 0; i < count; ++i) {
            event_record* e = event_of(fw, list[i]);
            if (!e) return fw.finish(EFI_INVALID_PARAMETER);
            if (e->type & EVT_NOTIFY_SIGNAL) {
                *index = i;
                return fw.finish(EFI_UNSUPPORTED);
            }
            waited.push_back(e);
        }
        // Each round scans in list order. When several events are signaled at once, the lowest
        // index wins, and only that event's flag is cleared; the rest stay signaled for a later
        // wait or check.
        for (;;) {
            for (UINTN i = 0; i < count; ++i)
                if (is_signaled(fw, *waited[i])) {
                    waited[i]->signaled = false;
                    *index = i;
                    fw.log.back().args.push_back(i);  // which event ended the wait
                    return fw.finish(EFI_SUCCESS);
                }
            // Nothing is signaled yet, so this finds the earliest moment any waited event could
            // fire: a timer's trigger or the due time of the front key.
            std::optional<uint64_t> next;
            for (event_record* e : waited) {
                std::optional<uint64_t> t = e->is_key_event ? next_key_time(fw.keys) : e->trigger;
                if (t && (!next || *t < *next)) next = t;
            }
            if (!next) {
                fw.report_misuse("WaitForEvent on events that nothing will signal");
                return fw.finish(EFI_NOT_READY);
            }
            // The clock jumps straight to that moment rather than stepping toward it, and std::max
            // keeps it from ever moving backwards.
            fw.clock = std::max(fw.clock, *next);
        }
    };
    // The signaled flag is latched. A signal-notify event also has its function called at once,
    // inside this call, with the handle and the context given at creation.
    bs.SignalEvent = [](EFI_EVENT event) {
        firmware& fw = active();
        if (auto injected = fw.enter({"SignalEvent", {as_value(event)}})) return *injected;
        event_record* e = event_of(fw, event);
        if (!e) return fw.finish(EFI_INVALID_PARAMETER);
        e->signaled = true;
        if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify) e->notify(event, e->context);
        return fw.finish(EFI_SUCCESS);
    };
    // The record is only marked closed and stays in fw.events, so later use of the handle is
    // caught by event_of as misuse instead of silently failing to match.
    bs.CloseEvent = [](EFI_EVENT event) {
        firmware& fw = active();
        if (auto injected = fw.enter({"CloseEvent", {as_value(event)}})) return *injected;
        event_record* e = event_of(fw, event);
        if (!e) return fw.finish(EFI_INVALID_PARAMETER);
        e->closed = true;
        return fw.finish(EFI_SUCCESS);
    };
    // CheckEvent is one round of WaitForEvent on a single event: success consumes the signal. For
    // the key event, clearing the flag changes nothing; the key stays queued until ReadKeyStroke
    // takes it.
    bs.CheckEvent = [](EFI_EVENT event) {
        firmware& fw = active();
        if (auto injected = fw.enter({"CheckEvent", {as_value(event)}})) return *injected;
        event_record* e = event_of(fw, event);
        if (!e || (e->type & EVT_NOTIFY_SIGNAL)) return fw.finish(EFI_INVALID_PARAMETER);
        if (!is_signaled(fw, *e)) return fw.finish(EFI_NOT_READY);
        e->signaled = false;
        return fw.finish(EFI_SUCCESS);
    };
    // The clock counts in the 100-nanosecond units that SetTimer uses, so a stall of 5
    // microseconds moves it on by 50.
    bs.Stall = [](UINTN microseconds) {
        firmware& fw = active();
        if (auto injected = fw.enter({"Stall", {microseconds}})) return *injected;
        fw.clock += uint64_t(microseconds) * 10;
        return fw.finish(EFI_SUCCESS);
    };
    // TPL changes are only logged. RaiseTPL always reports TPL_APPLICATION as the previous level,
    // and an injected status is dropped, since neither service returns one.
    bs.RaiseTPL = [](EFI_TPL tpl) -> EFI_TPL {
        active().enter({"RaiseTPL", {tpl}});
        return TPL_APPLICATION;
    };
    bs.RestoreTPL = [](EFI_TPL tpl) { active().enter({"RestoreTPL", {tpl}}); };
}

// Builds ConOut and ConIn in created memory and installs both on one new handle. The system
// table's console-out, standard-error and console-in fields then point at them, so StdErr writes
// land in the same output record as ConOut.
void services::install_console(firmware& fw) {
    auto* out = fw.create<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>();
    auto* mode = fw.create<SIMPLE_TEXT_OUTPUT_MODE>();
    *mode = {1, 0, 0x07, 0, 0, 1};
    out->Mode = mode;
    out->Reset = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return text_success("ConOut.Reset"); };
    // The text is captured before enter, so the logged call carries it even when a status is
    // injected; a null string is recorded as empty. Output after ExitBootServices is reported as
    // misuse but is still recorded.
    out->OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
        firmware& fw = active();
        std::u16string s = text ? std::u16string(text) : std::u16string();
        if (fw.exit_attempted) fw.report_misuse("console output after ExitBootServices");
        call c{"ConOut.OutputString", {}};
        c.text = s;
        if (auto injected = fw.enter(std::move(c))) return *injected;
        fw.output.push_back(std::move(s));
        return fw.finish(EFI_SUCCESS);
    };
    out->TestString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*) { return text_success("ConOut.TestString"); };
    // Only mode 0 exists, and it is 80 columns by 25 rows.
    out->QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows) {
        firmware& fw = active();
        if (auto injected = fw.enter({"ConOut.QueryMode", {mode}})) return *injected;
        if (mode != 0) return fw.finish(EFI_UNSUPPORTED);
        *columns = 80;
        *rows = 25;
        return fw.finish(EFI_SUCCESS);
    };
    out->SetMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) { return text_success("ConOut.SetMode"); };
    out->SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) { return text_success("ConOut.SetAttribute"); };
    out->ClearScreen = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) { return text_success("ConOut.ClearScreen"); };
    out->SetCursorPosition = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN) {
        return text_success("ConOut.SetCursorPosition");
    };
    out->EnableCursor = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return text_success("ConOut.EnableCursor"); };

    auto* in = fw.create<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>();
    in->Reset = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return text_success("ConIn.Reset"); };
    // A key is readable only once its time has come. A key queued for later answers EFI_NOT_READY
    // until Stall or WaitForEvent moves the clock up to it.
    in->ReadKeyStroke = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
        firmware& fw = active();
        if (auto injected = fw.enter({"ConIn.ReadKeyStroke", {}})) return *injected;
        if (!key) return fw.finish(EFI_INVALID_PARAMETER);
        if (fw.keys.empty() || fw.keys.front().at > fw.clock) return fw.finish(EFI_NOT_READY);
        *key = fw.keys.front().key;
        fw.keys.pop_front();
        return fw.finish(EFI_SUCCESS);
    };
    // WaitForKey is an ordinary event record flagged as the key event, so event_of accepts it and
    // is_signaled consults the key queue for it. It is added directly, because CreateEvent would
    // refuse a wait event with no notify function.
    fw.events.emplace_back(EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr);
    fw.events.back().is_key_event = true;
    in->WaitForKey = &fw.events.back();

    fw.con_out = out;
    fw.con_in = in;
    EFI_HANDLE console = fw.new_handle();
    fw.install(console, out);
    fw.install(console, in);
    fw.system_table->ConsoleOutHandle = console;
    fw.system_table->ConOut = out;
    fw.system_table->StandardErrorHandle = console;
    fw.system_table->StdErr = out;
    fw.system_table->ConsoleInHandle = console;
    fw.system_table->ConIn = in;
}

}  // namespace sim
