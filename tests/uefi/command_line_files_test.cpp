/*
 * Tests load_files_named_by_option. The function scans the image's load options for every
 * occurrence of an option text such as "initrd=", opens each named file, and loads the files back
 * to back into one page allocation below an address limit. SetUp offers the firmware's device-path
 * text conversion and fills the image's own volume with a few files. load sets the options and
 * calls the loader, while load_as_set calls it on options already set. The outputs start as
 * 0xAAAAAAAA and 0xBBBBBBBB so that any unexpected write shows. The helpers read the simulated
 * firmware's call log to see which names and volumes were opened, and in what order.
 */
#include <string>
#include <vector>

#include "files_test.hpp"
#include "page_allocation.hpp"

namespace {

using sim::file_entry;
using sim::operator+;

file_entry contents(const std::string& text)
{
    file_entry e;
    e.data.assign(text.begin(), text.end());
    return e;
}

file_entry filled(size_t size, uint8_t value)
{
    file_entry e;
    e.data.assign(size, value);
    return e;
}

// A file whose GetInfo reports another size than it holds.
file_entry claiming(const std::string& text, uint64_t file_size)
{
    // GetInfo reports file_size, while reads deliver only the bytes of text, so a file can claim
    // more than it holds.
    file_entry e = contents(text);
    e.file_size = file_size;
    return e;
}

file_entry directory()
{
    file_entry e;
    e.directory = true;
    return e;
}

// A limit is the highest address the buffer may reach (see
// the_soft_limit_is_tried_first_when_it_is_lower), so this allows any 32-bit address.
constexpr uint32_t no_limit = 0xFFFFFFFF;

// A second volume, named in device-path text by its vendor node.
constexpr EFI_GUID usb_guid = {0x3C2A9B11, 0x5D40, 0x4E8F, {0x9A, 0x61, 0x07, 0xB2, 0xC4, 0xD8, 0xE1, 0x53}};
// Must name the same GUID as usb_guid, or the simulated conversion of the text would not reach the
// volume that add_volume registers.
const std::u16string usb = u"VenHw(3C2A9B11-5D40-4E8F-9A61-07B2C4D8E153)";
constexpr EFI_GUID other_guid = {0x0B7E52C6, 0x91AF, 0x4D3A, {0x85, 0x2E, 0x6F, 0x11, 0xA0, 0x3B, 0x9C, 0x47}};
const std::u16string other = u"VenMedia(0B7E52C6-91AF-4D3A-852E-6F11A03B9C47)";

struct loaded {
    EFI_STATUS status;
    uint32_t address;
    uint32_t size;
};

class command_line_files : public files_test {
protected:
    EFI_HANDLE image_volume = nullptr;

    void SetUp() override
    {
        files_test::SetUp();
        files.offer_text_conversion();
        // The name with a trailing quote, the empty file, the directory and the nested file are
        // the targets of the quoting, empty-file, directory and path cases below.
        image_volume = files.add_image_volume({
            {u"a", contents("alpha")},
            {u"b", contents("bravo!")},
            {u"a\"", contents("quoted")},
            {u"empty", file_entry{}},
            {u"boot", directory()},
            {u"boot\\sub\\c", contents("charlie")},
        });
    }

    loaded load(const std::u16string& options, uint32_t soft = no_limit, uint32_t hard = no_limit)
    {
        set_options(options);
        return load_as_set(soft, hard);
    }

    loaded load_as_set(uint32_t soft = no_limit, uint32_t hard = no_limit, const std::u16string& option = u"initrd=")
    {
        // Sentinel outputs: expect_nothing_left checks that a failed load wrote neither value.
        loaded out{0, 0xAAAAAAAA, 0xBBBBBBBB};
        // The option length is in bytes without a terminator: "initrd=" is 7 units, so 14.
        out.status = load_files_named_by_option(fw.loaded_image, option.data(), int32_t(option.size() * 2), soft, hard,
                                                &out.address, &out.size);
        return out;
    }

    std::vector<std::u16string> opened_names() const
    {
        // The call log grows over the whole test, so callers use back() or slice from an earlier
        // size.
        std::vector<std::u16string> out;
        for (const auto& c : fw.calls_of("File.Open"))
            out.push_back(c.text);
        return out;
    }

    std::vector<uint64_t> volumes_opened() const
    {
        std::vector<uint64_t> out;
        // args[0] is the handle of the volume's file system, compared against handle_value.
        for (const auto& c : fw.calls_of("FileSystem.OpenVolume"))
            out.push_back(c.args[0]);
        return out;
    }

    uint64_t handle_value(EFI_HANDLE h) const { return reinterpret_cast<uintptr_t>(h); }

    // A failed load leaves nothing: no pages, no pool, nothing open (the
    // fixture checks the last), and the outputs untouched.
    void expect_nothing_left(const loaded& result)
    {
        EXPECT_TRUE(fw.live_pages().empty());
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_EQ(result.address, 0xAAAAAAAAu);
        EXPECT_EQ(result.size, 0xBBBBBBBBu);
    }

    void expect_loaded(const loaded& result, const std::string& content)
    {
        ASSERT_EQ(result.status, EFI_SUCCESS) << fw.console_utf8();
        EXPECT_EQ(memory_at(result.address, result.size), bytes(content));
        // The page count rounds up, so content one byte longer than a page needs two pages.
        const uint64_t pages = (content.size() + efi_page_size - 1) / efi_page_size;
        // Exactly one range is held. Tests release it with release_pages before the next load, so
        // the next check sees only its own buffer.
        EXPECT_EQ(pages_held(), (std::vector<std::pair<uint64_t, uint64_t>>{{result.address, pages}}));
        EXPECT_TRUE(fw.live_pool().empty()) << "the converted device paths are released";
    }
};

TEST_F(command_line_files, occurrences_anywhere_are_loaded_back_to_back)
{
    struct {
        std::u16string options;
        std::string content;
        std::vector<std::u16string> opened;
        // Most cases scan for "initrd="; the dtb= cases show that any option text works the same
        // way.
        std::u16string option = u"initrd=";
    } const cases[] = {
        {u"initrd=a", "alpha", {u"a"}},
        // Not at the start, and apart: the scan goes on right after each
        // name, not where the last occurrence stood in the text before it.
        {u"root=/dev/vda initrd=a initrd=b", "alphabravo!", {u"a", u"b"}},
        {u"console=ttyAMA0 initrd=b quiet loglevel=7 initrd=a rw", "bravo!alpha", {u"b", u"a"}},
        {u"root=/dev/vda initrd=a dtb=b initrd=b", "alphabravo!", {u"a", u"b"}},
        {u"root=/dev/vda dtb=a initrd=b dtb=b", "alphabravo!", {u"a", u"b"}, u"dtb="},
        {u"quiet dtb=b console=ttyAMA0 dtb=a", "bravo!alpha", {u"b", u"a"}, u"dtb="},
        {u"initrd=a initrd=b", "alphabravo!", {u"a", u"b"}},
        {u"initrd=/a initrd=\\\\b", "alphabravo!", {u"a", u"b"}},
        {u"root=x myinitrd=b", "bravo!", {u"b"}},              // inside a longer word
        {u"\"x initrd=a\" y", "quoted", {u"a\""}},             // the quote ends up in the name
        {u"quiet -- initrd=b", "bravo!", {u"b"}},              // after "--"
        {u"initrd=b\ninitrd=a", "bravo!alpha", {u"b", u"a"}},  // a line feed ends a name
        {u"initrd=boot/sub/c", "charlie", {u"boot\\sub\\c"}},
        {u"initrd=empty initrd=a", "alpha", {u"empty", u"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::utf8(c.options));
        fw.clear_console();
        // Opens are counted from this index so that only the current case's File.Open calls are
        // compared.
        const auto before = fw.calls().size();
        set_options(c.options);
        const loaded result = load_as_set(no_limit, no_limit, c.option);
        expect_loaded(result, c.content);
        std::vector<std::u16string> opened;
        for (size_t i = before; i < fw.calls().size(); ++i)
            if (fw.calls()[i].service == "File.Open")
                opened.push_back(fw.calls()[i].text);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(fw.console_utf8(), "");
        release_pages(result.size, result.address);
    }
}

TEST_F(command_line_files, no_occurrence_gives_not_ready_and_takes_nothing)
{
    struct {
        std::u16string options;
        const char* why;
    } const cases[] = {
        {u"", "empty"},
        {u"root=/dev/vda INITRD=a", "case matters"},
        {u"initrd=empty", "only empty files"},
        {u"initrd=empty initrd=empty", "only empty files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const loaded result = load(c.options);
        // Finding nothing is not a failure: the outputs are set to 0 rather than left as the
        // sentinels, and no pages are taken, not even for empty files.
        EXPECT_EQ(result.status, EFI_NOT_READY);
        EXPECT_EQ(result.address, 0u);
        EXPECT_EQ(result.size, 0u);
        EXPECT_EQ(fw.count("AllocatePages"), 0u);
        EXPECT_EQ(fw.console_utf8(), "");
    }
}

TEST_F(command_line_files, the_option_needs_a_unit_after_it)
{
    // "initrd=" as the last units, with no terminator counted.
    const std::u16string tail = u"quiet initrd=";
    // The size covers exactly the units, so there is no unit after "initrd=" that could start a
    // name.
    fw.set_load_options_bytes(tail.data(), uint32_t(tail.size() * 2));
    EXPECT_EQ(load_as_set().status, EFI_NOT_READY);
    EXPECT_EQ(fw.count("File.Open"), 0u);

    // An odd size: the byte that would complete "initrd=a" is never looked at.
    const std::u16string whole = u"initrd=a";
    // 15 bytes hold "initrd=" and half of 'a'; half a unit is no unit, so there is still nothing
    // to load.
    fw.set_load_options_bytes(whole.data(), 15);
    EXPECT_EQ(load_as_set().status, EFI_NOT_READY);
    fw.set_load_options_bytes(whole.data(), 16);
    expect_loaded(load_as_set(), "alpha");

    // Separators up to the end: an empty name, and nothing read past them.
    const std::u16string separators = u"initrd=/\\";
    fw.set_load_options_bytes(separators.data(), uint32_t(separators.size() * 2));
    // Stripping the separators leaves an empty name, which opens the root directory; that gives
    // EFI_ACCESS_DENIED, as for any directory.
    EXPECT_EQ(load_as_set().status, EFI_ACCESS_DENIED);  // the empty name opens the root directory
    EXPECT_EQ(opened_names().back(), u"");
}

TEST_F(command_line_files, no_load_options_or_no_option_text_find_nothing)
{
    // A size without a pointer.
    fw.loaded_image->LoadOptions = nullptr;
    fw.loaded_image->LoadOptionsSize = 64;
    EXPECT_EQ(load_as_set().status, EFI_NOT_READY);

    // An option of no whole unit would match everywhere, a negative length
    // compare past both texts.
    set_options(u"initrd=a");
    // 0 and 1 bytes hold no whole unit, and -2 is negative; each must give EFI_NOT_READY without
    // opening a file.
    for (int32_t option_bytes : {0, 1, -2}) {
        uint32_t address = 1, size = 1;
        EXPECT_EQ(load_files_named_by_option(fw.loaded_image, u"initrd=", option_bytes, no_limit, no_limit, &address,
                                             &size),
                  EFI_NOT_READY)
            << option_bytes;
    }
    EXPECT_EQ(fw.count("File.Open"), 0u);
}

TEST_F(command_line_files, missing_outputs_do_nothing)
{
    set_options(u"initrd=a");
    const auto before = fw.calls().size();
    uint32_t value = 0;
    // 14 bytes is "initrd=" without its terminator; the rejection comes before any firmware call,
    // as the unchanged log size shows.
    EXPECT_EQ(load_files_named_by_option(fw.loaded_image, u"initrd=", 14, no_limit, no_limit, nullptr, &value),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_named_by_option(fw.loaded_image, u"initrd=", 14, no_limit, no_limit, &value, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls().size(), before);
}

TEST_F(command_line_files, names_are_cut_at_255_units_and_the_scan_goes_on)
{
    const std::u16string long_name(255, u'n');
    files.files_of(image_volume)[long_name] = contents("long");
    // No space separates the long name from the next option. The name stops at 255 units, and the
    // scan resumes right there, so "initrd=b" is still found.
    const loaded result = load(u"initrd=" + long_name + u"initrd=b");
    expect_loaded(result, "longbravo!");
    EXPECT_EQ(opened_names(), (std::vector<std::u16string>{long_name, u"b"}));
}

TEST_F(command_line_files, a_tab_is_part_of_a_name)
{
    // The converting code cuts a command line at a tab, but here a tab does not end a name.
    files.files_of(image_volume)[u"t\tu"] = contents("tab");
    expect_loaded(load(u"initrd=t\tu x"), "tab");
}

TEST_F(command_line_files, small_files_share_a_page_and_growth_moves_the_buffer)
{
    auto& image_files = files.files_of(image_volume);
    image_files[u"s100"] = filled(100, 1);
    image_files[u"s200"] = filled(200, 2);
    image_files[u"s4000"] = filled(4000, 3);

    // 100 + 200 bytes fit in one page, so one AllocatePages call serves both files.
    loaded result = load(u"initrd=s100 initrd=s200");
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(result.size, 300u);
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
    release_pages(result.size, result.address);

    // 300 + 4000 bytes need two pages: a new buffer, the first one copied and released.
    result = load(u"initrd=s100 initrd=s200 initrd=s4000");
    ASSERT_EQ(result.status, EFI_SUCCESS);
    std::vector<uint8_t> expected(100, 1);
    expected.insert(expected.end(), 200, 2);
    expected.insert(expected.end(), 4000, 3);
    EXPECT_EQ(memory_at(result.address, result.size), expected);
    const auto allocations = fw.calls_of("AllocatePages");
    ASSERT_EQ(allocations.size(), 3u);
    // args[2] is the page count passed to AllocatePages.
    EXPECT_EQ(allocations[2].args[2], 2u);
    EXPECT_EQ(pages_held(), (std::vector<std::pair<uint64_t, uint64_t>>{{result.address, 2}}));
    release_pages(result.size, result.address);
}

TEST_F(command_line_files, reads_continue_until_the_whole_file_is_in)
{
    file_entry chunked = contents("0123456789abcdef");
    chunked.read_limit = 5;
    files.files_of(image_volume)[u"chunked"] = chunked;
    expect_loaded(load(u"initrd=chunked"), "0123456789abcdef");
    // Each read asks for what is still missing, never past the file's end in the buffer.
    std::vector<uint64_t> asked;
    for (const auto& c : fw.calls_of("File.Read"))
        asked.push_back(c.args[0]);
    // read_limit 5 lets each read deliver at most 5 of the 16 bytes, so each request is the
    // remainder: 16, then 11, 6 and 1.
    EXPECT_EQ(asked, (std::vector<uint64_t>{16, 11, 6, 1}));
}

TEST_F(command_line_files, files_are_opened_to_read_and_described_in_the_name_record)
{
    expect_loaded(load(u"initrd=a"), "alpha");
    const auto opens = fw.calls_of("File.Open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, (std::vector<uint64_t>{EFI_FILE_MODE_READ, 0}));
    const auto infos = fw.calls_of("File.GetInfo");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].guid, sim::file_info_guid);
    // The fixed part of EFI_FILE_INFO is 80 bytes, and 256 name units add 512, so the info buffer
    // is 592 bytes.
    EXPECT_EQ(infos[0].args[0], 592u) << "the fixed part and 256 name units";
}

TEST_F(command_line_files, a_device_path_name_opens_its_volume)
{
    const EFI_HANDLE stick = files.add_volume(sim::vendor_node(HARDWARE_DEVICE_PATH, 4, usb_guid),
                                              {{u"boot\\initrd.img", contents("from the stick")}});
    // The text up to '/' is converted to the stick's device path and opens its volume. The file
    // then opens as "\\boot\\initrd.img", while the plain "a" goes to the image volume.
    const loaded result = load(u"initrd=" + usb + u"/\\boot\\initrd.img initrd=a");
    expect_loaded(result, "from the stickalpha");
    EXPECT_EQ(volumes_opened(), (std::vector<uint64_t>{handle_value(stick), handle_value(image_volume)}));
    EXPECT_EQ(opened_names(), (std::vector<std::u16string>{u"\\boot\\initrd.img", u"a"}));
    // The lookup of the conversion is made once and kept.
    EXPECT_EQ(fw.count("LocateProtocol"), 1u);
    // device_path_text_cache holds the conversion protocol after its first successful lookup, so
    // the second name needs no LocateProtocol.
    EXPECT_NE(device_path_text_cache, nullptr);
    EXPECT_EQ(fw.count("FreePool"), 2u);
}

TEST_F(command_line_files, a_device_path_with_a_file_path_node_per_directory_opens_the_whole_path)
{
    // The firmware's text conversion makes a node of every part between '/'.
    const auto volume_path = sim::vendor_node(HARDWARE_DEVICE_PATH, 4, usb_guid);
    const EFI_HANDLE stick = files.add_volume(volume_path, {{u"boot\\initrd.img", contents("from the stick")}});
    // The joined path is 250 + 1 + 6 + 1 + 1 = 259 units. Cut at 255, it keeps 250 'd', the '\'
    // and "subd".
    const std::u16string deep = std::u16string(250, u'd') + u"\\subdir\\x";
    files.files_of(stick)[deep.substr(0, 255)] = contents("cut to 255");
    files.converted_paths[u"deep"] = volume_path + sim::file_path_node(std::u16string(250, u'd')) +
                                     sim::file_path_node(u"subdir") + sim::file_path_node(u"x") + sim::end_node();
    // A node that ends one unit before the limit: its separator is the last unit that fits.
    const std::u16string edge(254, u'e');
    files.files_of(stick)[edge + u"\\"] = contents("cut at the separator");
    files.converted_paths[u"edge"] =
        volume_path + sim::file_path_node(edge) + sim::file_path_node(u"x") + sim::end_node();
    // File-path nodes of the least length, a header without text, first and between two others.
    const std::vector<uint8_t> bare = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 4, 0};
    files.converted_paths[u"bare_first"] = volume_path + bare + sim::file_path_node(u"boot") +
                                           sim::file_path_node(u"initrd.img") + sim::end_node();
    files.converted_paths[u"bare_between"] = volume_path + sim::file_path_node(u"boot") + bare +
                                             sim::file_path_node(u"initrd.img") + sim::end_node();
    struct {
        std::u16string name;
        std::u16string opened;
    } const cases[] = {
        {usb + u"/boot/initrd.img", u"boot\\initrd.img"},
        {usb + u"/\\boot/initrd.img", u"\\boot\\initrd.img"},
        {usb + u"/\\boot\\/initrd.img", u"\\boot\\initrd.img"},  // no second '\' between the nodes
        {u"deep", deep.substr(0, 255)},                                // the joined name is cut at 255 units
        {u"edge", edge + u"\\"},
        {u"bare_first", u"boot\\initrd.img"},
        {u"bare_between", u"boot\\initrd.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::utf8(c.name));
        const loaded result = load(u"initrd=" + c.name);
        ASSERT_EQ(result.status, EFI_SUCCESS) << fw.console_utf8();
        EXPECT_EQ(opened_names().back(), c.opened);
        EXPECT_EQ(volumes_opened().back(), handle_value(stick));
        release_pages(result.size, result.address);
    }
}

TEST_F(command_line_files, a_device_path_without_a_file_path_fails)
{
    files.add_volume(sim::vendor_node(HARDWARE_DEVICE_PATH, 4, usb_guid), {{u"x", contents("x")}});
    files.add_volume(sim::vendor_node(MEDIA_DEVICE_PATH, 3, other_guid), {});
    struct {
        std::u16string name;
        const char* warning;
    } const cases[] = {
        {usb, "(7f, ff)"},                // the volume and no file
        {usb + u"/" + other, "(4, 3)"},  // another node after the volume
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::utf8(c.name));
        fw.clear_console();
        // A file loaded before goes too.
        const loaded result = load(u"initrd=a initrd=" + c.name);
        // Failing on the second name also frees the buffer that already held "a".
        EXPECT_EQ(result.status, EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_utf8(),
                  std::string("EFI stub: WARNING: Unexpected device path node type: ") + c.warning + "\r\n");
        expect_nothing_left(result);
    }
}

TEST_F(command_line_files, plain_paths_and_unconvertible_texts_use_the_image_volume)
{
    struct {
        std::u16string name;
        std::u16string opened;
    } const cases[] = {
        {u"boot/sub/c", u"boot\\sub\\c"},  // file-path nodes only: no volume has that path
        {u"Bogus(1)", u"Bogus(1)"},        // no path at all: nothing is looked up
    };
    files.files_of(image_volume)[u"Bogus(1)"] = contents("odd name");
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::utf8(c.name));
        const auto before = fw.calls().size();
        const loaded result = load(u"initrd=" + c.name);
        ASSERT_EQ(result.status, EFI_SUCCESS);
        EXPECT_EQ(opened_names().back(), c.opened);
        EXPECT_EQ(volumes_opened().back(), handle_value(image_volume));
        EXPECT_EQ(fw.console_utf8(), "");
        release_pages(result.size, result.address);
        EXPECT_TRUE(fw.live_pool().empty());
        // Across both cases LocateDevicePath is called once, always with a non-null path: the
        // unconvertible name is never passed to it.
        for (size_t i = before; i < fw.calls().size(); ++i)
            if (fw.calls()[i].service == "LocateDevicePath") EXPECT_NE(fw.calls()[i].args[0], 0u) << "a null path";
    }
    EXPECT_EQ(fw.count("LocateDevicePath"), 1u);
}

TEST_F(command_line_files, without_the_text_conversion_every_name_is_on_the_image_volume)
{
    fw.fail_always("LocateProtocol", EFI_NOT_FOUND);
    const loaded result = load(u"initrd=a initrd=" + usb + u"/b");
    // The volume text cannot be converted, so it is opened as a name; it is no file there.
    EXPECT_EQ(result.status, EFI_NOT_FOUND);
    // A failed LocateProtocol is not cached, so each name asks again and the cache stays null.
    EXPECT_EQ(fw.count("LocateProtocol"), 2u) << "a failed lookup is tried again for the next name";
    EXPECT_EQ(device_path_text_cache, nullptr);
    // Both names fall to the image volume, where the device-path text names no file, hence
    // EFI_NOT_FOUND.
    EXPECT_EQ(volumes_opened(), (std::vector<uint64_t>{handle_value(image_volume), handle_value(image_volume)}));
    expect_nothing_left(result);

    fw.clear_console();
    // Once the unconvertible name is gone, plain names load as usual, even without the conversion.
    expect_loaded(load(u"initrd=a initrd=b"), "alphabravo!");
}

TEST_F(command_line_files, opening_the_named_volume_fails)
{
    const EFI_HANDLE stick = files.add_volume(sim::vendor_node(HARDWARE_DEVICE_PATH, 4, usb_guid), {});
    auto on_stick = [stick](const sim::call& c) { return c.args[0] == reinterpret_cast<uintptr_t>(stick); };

    // EFI_NOT_FOUND and EFI_UNSUPPORTED turn to the image's volume, with the
    // file path of the device path as the name.
    for (EFI_STATUS status : {EFI_NOT_FOUND, EFI_UNSUPPORTED}) {
        fw.fail("FileSystem.OpenVolume", status);
        fw.clear_console();
        const loaded result = load(u"initrd=" + usb + u"/b");
        expect_loaded(result, "bravo!");
        EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to open volume\r\n");
        EXPECT_EQ(opened_names().back(), u"b");
        release_pages(result.size, result.address);
    }

    // Any other status ends the load.
    fw.fail_when("FileSystem.OpenVolume", EFI_DEVICE_ERROR, on_stick);
    fw.clear_console();
    const loaded result = load(u"initrd=a initrd=" + usb + u"/b");
    EXPECT_EQ(result.status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to open volume\r\n");
    expect_nothing_left(result);
}

TEST_F(command_line_files, the_image_volume_fails)
{
    // Its OpenVolume.
    fw.fail("FileSystem.OpenVolume", EFI_MEDIA_CHANGED);
    loaded result = load(u"initrd=a");
    EXPECT_EQ(result.status, EFI_MEDIA_CHANGED);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to open volume\r\n");
    expect_nothing_left(result);

    // No file system on the image's device.
    fw.clear_console();
    // With no file system on the image's device, the loader stops at the protocol lookup and
    // prints the fs_proto message.
    files.image_device_without_file_system();
    result = load(u"initrd=a");
    EXPECT_EQ(result.status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    expect_nothing_left(result);
}

TEST_F(command_line_files, a_failing_file_releases_everything_loaded_before)
{
    // The file claims 10 bytes, but reads stop after 3; the loader reports EFI_DEVICE_ERROR
    // instead of looping.
    files.files_of(image_volume)[u"short"] = claiming("abc", 10);  // claims 10 bytes, delivers 3
    // After "alpha", a full page brings the total to a page plus 5 bytes, so this file forces the
    // buffer to grow.
    files.files_of(image_volume)[u"page"] = filled(efi_page_size, 0);  // needs a second page
    struct {
        const char* service;  // failed by a rule, or none
        EFI_STATUS status;
        std::u16string second;
        std::string message;
    } const cases[] = {
        {nullptr, EFI_NOT_FOUND, u"missing", "ERROR: Failed to open file: missing\r\n"},
        {"File.Open", EFI_ACCESS_DENIED, u"b", "ERROR: Failed to open file: b\r\n"},
        {"File.GetInfo", EFI_DEVICE_ERROR, u"b", "ERROR: Failed to get file info\r\n"},
        {"File.Read", EFI_VOLUME_CORRUPTED, u"b", "ERROR: Failed to read file\r\n"},
        // The buffer grown for the second file goes by its new size.
        {"File.Read", EFI_VOLUME_CORRUPTED, u"page", "ERROR: Failed to read file\r\n"},
        {"AllocatePages", EFI_NOT_FOUND, u"page", "ERROR: Failed to allocate memory for files\r\n"},
        // Reads that stop delivering before the file's size is in.
        {nullptr, EFI_DEVICE_ERROR, u"short", "ERROR: Failed to read file\r\n"},
        {nullptr, EFI_ACCESS_DENIED, u"boot", "ERROR: Named file is a directory\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::utf8(c.second) + (c.service ? std::string(" ") + c.service : ""));
        if (c.service) {
            // The first file's call goes through; the second's fails.
            fw.fail(c.service, c.status, 2);
        }
        fw.clear_console();
        const loaded result = load(u"initrd=a initrd=" + c.second);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(fw.console_utf8(), "EFI stub: " + c.message);
        expect_nothing_left(result);
    }
}

TEST_F(command_line_files, a_buffer_at_address_0_is_one_like_any_other)
{
    // The only free page below the limit is the one at address 0. The reads
    // never write there (the host could not): they fail, or succeed without
    // effect.
    fw.set_memory_map({{EfiConventionalMemory, 0, 1}, {EfiConventionalMemory, 0x50000000, 0x100}});
    // The highest address of page 0, used as the hard limit, leaves page 0 as the only choice.
    constexpr uint32_t first_page = efi_page_size - 1;

    fw.fail("File.Read", EFI_DEVICE_ERROR);
    loaded result = load(u"initrd=a", no_limit, first_page);
    EXPECT_EQ(result.status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to read file\r\n");
    expect_nothing_left(result);

    fw.fail("File.Read", EFI_SUCCESS);
    result = load(u"initrd=a", no_limit, first_page);
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(result.address, 0u);
    // An address of 0 is returned as a real buffer, with the 5 bytes of "a"; it is not taken as a
    // failed allocation.
    EXPECT_EQ(result.size, 5u);
    EXPECT_EQ(pages_held(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
    release_pages(result.size, result.address);
}

TEST_F(command_line_files, the_empty_name_is_opened_like_any_other)
{
    // It opens the root directory, which is no file.
    const loaded result = load(u"initrd= initrd=a");
    EXPECT_EQ(result.status, EFI_ACCESS_DENIED);
    EXPECT_EQ(opened_names(), (std::vector<std::u16string>{u""}));
    expect_nothing_left(result);
}

TEST_F(command_line_files, the_soft_limit_is_tried_first_when_it_is_lower)
{
    constexpr uint32_t soft = 0x50000000 - 1, hard = 0x70000000 - 1;

    loaded result = load(u"initrd=a", soft, hard);
    ASSERT_EQ(result.status, EFI_SUCCESS);
    // The whole page must lie at or below the soft limit, not just its first byte.
    EXPECT_LE(uint64_t(result.address) + efi_page_size - 1, soft);
    EXPECT_EQ(fw.allocation_ceilings(), (std::vector<uint64_t>{soft}));
    release_pages(result.size, result.address);

    // No room below the soft limit: the hard one.
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    result = load(u"initrd=a", soft, hard);
    ASSERT_EQ(result.status, EFI_SUCCESS);
    // allocation_ceilings accumulates across loads: the second load tries soft, fails out of
    // resources, then succeeds at hard.
    EXPECT_EQ(fw.allocation_ceilings(), (std::vector<uint64_t>{soft, soft, hard}));
    release_pages(result.size, result.address);

    // Any other failure below the soft limit is final.
    fw.fail("AllocatePages", EFI_NOT_FOUND);
    result = load(u"initrd=a", soft, hard);
    EXPECT_EQ(result.status, EFI_NOT_FOUND);
    // Only EFI_OUT_OF_RESOURCES leads to the hard limit; EFI_NOT_FOUND at the soft limit ends the
    // load after one attempt.
    EXPECT_EQ(fw.allocation_ceilings(), (std::vector<uint64_t>{soft, soft, hard, soft}));
    expect_nothing_left(result);

    // A soft limit not below the hard one is not tried.
    fw.clear_console();
    // Here soft is above hard, so only the hard limit, the variable soft, is tried. The count
    // reaches 5, that is 1 + 2 + 1 + 1.
    result = load(u"initrd=a", hard, soft);
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(fw.allocation_ceilings().back(), soft);
    EXPECT_EQ(fw.count("AllocatePages"), 5u);
    release_pages(result.size, result.address);
}

TEST_F(command_line_files, sizes_that_do_not_fit_32_bits_fail_before_anything_is_read)
{
    auto& image_files = files.files_of(image_volume);
    image_files[u"huge"] = claiming("tiny", uint64_t(1) << 32);
    // After the 5 bytes of "a", the total is 0xFFFFFFFC + 5 = 0x100000001, which overflows 32
    // bits.
    image_files[u"wraps"] = claiming("tiny", 0xFFFFFFFC);

    struct {
        std::u16string options;
        size_t reads;  // of the files before
    } const cases[] = {
        {u"initrd=huge", 0},
        {u"initrd=a initrd=wraps", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::utf8(c.options));
        fw.clear_console();
        const auto reads = fw.count("File.Read");
        const loaded result = load(c.options);
        EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Files too large to load\r\n");
        // The size check comes before any read of the oversized file; in the second case only "a"
        // was read.
        EXPECT_EQ(fw.count("File.Read"), reads + c.reads);
        expect_nothing_left(result);
    }
}

TEST_F(command_line_files, page_counts_near_4_gib_do_not_wrap)
{
    auto& image_files = files.files_of(image_volume);
    // With 4 KiB pages, rounding 0xFFFFF001 up in 32 bits would wrap to 0. The expected 0x100000
    // pages shows the count is computed without wrapping.
    image_files[u"big"] = claiming("x", 0xFFFFF001);
    // 5 + 0xFFFFFFFA = 0xFFFFFFFF still fits in 32 bits, so it passes the size check and reaches
    // the allocation.
    image_files[u"to_the_last_byte"] = claiming("x", 0xFFFFFFFF - 5);  // after "a", a total of 0xFFFFFFFF
    for (const char16_t* options : {u"initrd=big", u"initrd=a initrd=to_the_last_byte"}) {
        SCOPED_TRACE(sim::utf8(options));
        fw.clear_console();
        const loaded result = load(options);
        // 0x100000 pages: more than the firmware has.
        EXPECT_EQ(fw.calls_of("AllocatePages").back().args[2], 0x100000u);
        EXPECT_EQ(result.status, EFI_NOT_FOUND);
        EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
        expect_nothing_left(result);
    }
}

TEST_F(command_line_files, file_path_nodes_are_copied_within_bounds)
{
    const auto volume_path = sim::vendor_node(HARDWARE_DEVICE_PATH, 4, usb_guid);
    const EFI_HANDLE stick = files.add_volume(volume_path, {});
    auto file_node = [](const std::u16string& text, size_t length) {
        // The length field is little-endian over bytes 2 and 3, and resize cuts or pads the text
        // to the stated node length.
        std::vector<uint8_t> n = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(length), uint8_t(length >> 8)};
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        n.insert(n.end(), p, p + text.size() * 2);
        n.resize(length);
        return n;
    };
    const std::u16string fills(256, u'f');  // no terminator in the node
    const std::u16string longer(300, u'g');
    files.files_of(stick)[std::u16string(255, u'f')] = contents("cut to 255");
    files.files_of(stick)[std::u16string(255, u'g')] = contents("at most 512 bytes");
    // 512 bytes hold 256 units with no terminator; the name is cut at 255 units.
    files.converted_paths[u"fills"] = volume_path + file_node(fills, 4 + 512) + sim::end_node();
    // resize keeps 300 of the units, yet only 255 are taken, so a long node never overruns the
    // name.
    files.converted_paths[u"longer"] = volume_path + file_node(longer, 4 + 600) + sim::end_node();

    loaded result = load(u"initrd=fills");
    expect_loaded(result, "cut to 255");
    release_pages(result.size, result.address);
    result = load(u"initrd=longer");
    expect_loaded(result, "at most 512 bytes");
    release_pages(result.size, result.address);

    // A node shorter than its own header.
    files.converted_paths[u"short"] = volume_path + std::vector<uint8_t>{4, 4, 2, 0} + sim::end_node();
    fw.clear_console();
    result = load(u"initrd=a initrd=short");
    EXPECT_EQ(result.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: WARNING: Invalid device path node length: 2\r\n");
    expect_nothing_left(result);
}

TEST_F(command_line_files, messages_have_their_levels)
{
    const auto volume_path = sim::vendor_node(HARDWARE_DEVICE_PATH, 4, usb_guid);
    files.add_volume(volume_path, {});
    files.converted_paths[u"short"] = volume_path + std::vector<uint8_t>{4, 4, 2, 0} + sim::end_node();
    files.files_of(image_volume)[u"huge"] = claiming("tiny", uint64_t(1) << 32);
    struct {
        const char* service;  // failed by a rule on its next call, or none
        EFI_STATUS status;
        std::u16string options;
        const char* message;
        int32_t level;
    } const cases[] = {
        {nullptr, 0, u"initrd=" + usb, "WARNING: Unexpected device path node type: (7f, ff)", 4},
        {nullptr, 0, u"initrd=short", "WARNING: Invalid device path node length: 2", 4},
        {"FileSystem.OpenVolume", EFI_DEVICE_ERROR, u"initrd=a", "ERROR: Failed to open volume", 3},
        {"HandleProtocol", EFI_UNSUPPORTED, u"initrd=a", "ERROR: Failed to handle fs_proto", 3},
        {nullptr, 0, u"initrd=missing", "ERROR: Failed to open file: missing", 3},
        {"File.GetInfo", EFI_DEVICE_ERROR, u"initrd=a", "ERROR: Failed to get file info", 3},
        {nullptr, 0, u"initrd=boot", "ERROR: Named file is a directory", 3},
        {nullptr, 0, u"initrd=huge", "ERROR: Files too large to load", 3},
        {"AllocatePages", EFI_NOT_FOUND, u"initrd=a", "ERROR: Failed to allocate memory for files", 3},
        {"File.Read", EFI_DEVICE_ERROR, u"initrd=a", "ERROR: Failed to read file", 3},
    };
    for (const auto& c : cases)
        // A message shows only at a verbosity above its level.
        for (const int32_t verbosity : {c.level, c.level + 1}) {
            SCOPED_TRACE(testing::Message() << c.message << " at verbosity " << verbosity);
            console_verbosity = verbosity;
            // With no count, the rule fails the service's next call.
            if (c.service) fw.fail(c.service, c.status);
            fw.clear_console();
            const loaded result = load(c.options);
            EXPECT_TRUE(efi_is_error(result.status));
            EXPECT_EQ(fw.console_utf8().find(c.message) != std::string::npos, verbosity > c.level);
        }
}

}  // namespace
