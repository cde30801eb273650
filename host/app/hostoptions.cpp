/*
 * Turns the command line into the fields of HostOptions and prints the help that describes it.
 * Parse eats the argument list from the front: it splits an inline value off the option, then a
 * chain of comparisons stores flags, paths, numbers and lists. Values with a grammar of their own
 * go to ParseUploadKind, ParsePreference and ParseStep, which answer false without a message, so
 * that Parse words the error with the option's name in it. Paths are made absolute as they are
 * read, and nothing is opened or run here.
 */
#include "hostoptions.h"

#include <kelvara/busyload.h>
#include <kelvara/stallrecorder.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace kelvara::app
{

namespace
{
// Works on the text alone, so the file need not exist: with the current directory /work,
// "a/../b.obj" becomes /work/b.obj. Symbolic links are not resolved.
QString absolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// HostOptions is no QObject and inherits no tr(), so this one looks texts up under a fixed
// context. A text without a translation comes back as it stands.
QString tr(const char *text)
{
    return QCoreApplication::translate("kelvara::app::HostOptions", text);
}
} // namespace

// Case and surrounding blanks do not matter: " Mesh " gives 2. On failure kind keeps its earlier
// value.
bool HostOptions::ParseUploadKind(const QString &text, int *kind)
{
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("stamp")) {
        *kind = 0;
        return true;
    }
    if (word == QLatin1String("stencil")) {
        *kind = 1;
        return true;
    }
    if (word == QLatin1String("mesh")) {
        *kind = 2;
        return true;
    }
    // Any number passes: the plug-in decides what an unknown kind means.
    bool ok = false;
    // Decimal only, so "0x2" fails, as do an empty text and a number too large for an int; "-1"
    // passes.
    const int number = word.toInt(&ok);
    if (ok)
        *kind = number;
    return ok;
}

// For "Paths/Cache=/tmp/a=b" the slash is at 5 and the equals sign at 11, which gives the group
// "Paths", the name "Cache" (5 characters from position 6) and the value "/tmp/a=b". Later slashes
// and equals signs stay in the value. The result is written only after both checks have passed.
bool HostOptions::ParsePreference(const QString &text, PreferenceAssignment *out)
{
    const int slash = text.indexOf(QLatin1Char('/'));
    // Covers no slash (-1) and an empty group (0).
    if (slash <= 0)
        return false;
    const int equals = text.indexOf(QLatin1Char('='), slash + 1);
    // The search starts behind the slash, so this covers no equals sign (-1) as well as an empty
    // name, where the equals sign follows the slash directly. An empty value is accepted.
    if (equals <= slash + 1)
        return false;
    out->group = text.left(slash);
    out->name = text.mid(slash + 1, equals - slash - 1);
    out->value = text.mid(equals + 1);
    return true;
}

// The word before the first colon picks the action and the rest is its argument, so a title may
// hold colons itself: "open:A:B" opens "A:B". The action words are matched exactly, capitals
// included.
bool HostOptions::ParseStep(const QString &text, HostStep *out)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    const QString action = text.left(colon);
    const QString argument = text.mid(colon + 1);
    if (argument.isEmpty())
        return false;
    // Filled in apart from the result, so that a step refused halfway leaves the caller's
    // untouched.
    HostStep step;
    // These three need a title only; target stays empty.
    if (action == QLatin1String("open") || action == QLatin1String("select-all") || action == QLatin1String("reload")) {
        step.action = action == QLatin1String("open")     ? HostStep::Open
                      : action == QLatin1String("reload") ? HostStep::Reload
                                                          : HostStep::SelectAll;
        step.window = argument;
    } else if (action == QLatin1String("answer")) {
        // No window is named, because the answer goes to whichever message box shows next.
        step.action = HostStep::Answer;
        step.target = argument;
    } else if (action == QLatin1String("click") || action == QLatin1String("select")) {
        // Titles may hold a slash, button and row texts do not.
        const int slash = argument.lastIndexOf(QLatin1Char('/'));
        // Both halves must hold something: "click:/OK" and "click:Tools/" are refused. With the
        // last slash as the border, "click:A/B/OK" means the button "OK" in the window "A/B".
        if (slash <= 0 || slash == argument.size() - 1)
            return false;
        step.action = action == QLatin1String("click") ? HostStep::Click : HostStep::Select;
        step.window = argument.left(slash);
        step.target = argument.mid(slash + 1);
    } else if (action == QLatin1String("grab")) {
        // Split at the first equals sign, the other way round from the slash above: the path may
        // hold further ones, the title may not.
        const int equals = argument.indexOf(QLatin1Char('='));
        if (equals <= 0 || equals == argument.size() - 1)
            return false;
        step.action = HostStep::Grab;
        step.window = argument.left(equals);
        step.target = absolute(argument.mid(equals + 1));
    } else {
        return false;
    }
    *out = step;
    return true;
}

// Starts from the defaults, so one object can parse several command lines in turn. After a failure
// the fields read before the bad argument keep their new values, so the result counts only when
// true comes back. On success error is left as it was.
bool HostOptions::Parse(const QStringList &arguments, QString *error)
{
    *this = HostOptions();
    QStringList args = arguments.mid(1);
    // Always answers false, so that a branch can set the message and leave in a single return
    // statement.
    auto fail = [error](const QString &message) {
        *error = message;
        return false;
    };

    // Each round takes one option and whatever belongs to it. The lambdas below capture this
    // round's option and inline value by reference, which is why they are made anew inside the
    // loop.
    while (!args.isEmpty()) {
        QString option = args.takeFirst();
        QString inlineValue;
        bool hasInline = false;
        if (option.startsWith(QLatin1String("--"))) {
            // The first equals sign ends the option's name, so "--set-preference=Paths/A=1"
            // becomes "--set-preference" with the value "Paths/A=1". "-h" has no such form.
            const int equals = option.indexOf(QLatin1Char('='));
            if (equals > 0) {
                inlineValue = option.mid(equals + 1);
                option = option.left(equals);
                hasInline = true;
            }
        }
        // An inline value goes first and leaves the following arguments alone. Otherwise the next
        // argument is taken as it stands, even if it begins with "--". False means that the
        // command line ended before a value came.
        auto value = [&](QString *out) {
            if (hasInline) {
                *out = inlineValue;
                return true;
            }
            if (args.isEmpty())
                return false;
            *out = args.takeFirst();
            return true;
        };
        auto missing = [&]() { return fail(tr("%1 needs a value").arg(option)); };
        // On a refusal the message is already set, so the callers just return false.
        auto noValue = [&]() { return hasInline ? fail(tr("%1 takes no value").arg(option)) : true; };

        QString text;
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            // Only noted; the arguments after it are still parsed and can still fail.
            help = true;
        } else if (option == QLatin1String("--plugin")) {
            // The order matters: text is filled by value() before it is tested. An empty value, as
            // in "--plugin=", is reported like a missing one.
            if (!value(&text) || text.isEmpty())
                return missing();
            plugins.append(absolute(text));
        } else if (option == QLatin1String("--no-plugins")) {
            if (!noValue())
                return false;
            noPlugins = true;
        } else if (option == QLatin1String("--data-dir")) {
            if (!value(&text) || text.isEmpty())
                return missing();
            dataDirectory = absolute(text);
        } else if (option == QLatin1String("--writable-dir")) {
            if (!value(&text) || text.isEmpty())
                return missing();
            writableDirectory = absolute(text);
        } else if (option == QLatin1String("--version-name")) {
            // An empty name is refused, since an empty versionName stands for the framework's own
            // name.
            if (!value(&text) || text.isEmpty())
                return missing();
            versionName = text;
        } else if (option == QLatin1String("--beta")) {
            if (!noValue())
                return false;
            beta = true;
        } else if (option == QLatin1String("--open-community")) {
            if (!noValue())
                return false;
            openCommunity = true;
        } else if (option == QLatin1String("--close-community-on-progress")) {
            if (!noValue())
                return false;
            closeCommunityOnProgress = true;
        } else if (option == QLatin1String("--open-page")) {
            // Needs no test for an empty text, because the number conversion refuses it.
            if (!value(&text))
                return missing();
            bool ok = false;
            page = text.toInt(&ok);
            if (!ok)
                return fail(tr("--open-page needs a page number, not \"%1\"").arg(text));
            // A flag of its own, because page is 0 by default and 0 can also be asked for.
            openPage = true;
        } else if (option == QLatin1String("--upload")) {
            if (!value(&text))
                return missing();
            if (!ParseUploadKind(text, &uploadKind))
                return fail(tr("--upload needs stamp, stencil, mesh or a number, not \"%1\"").arg(text));
            upload = true;
            // A second --upload replaces the kind and the files of the first; it does not add to
            // them.
            uploadFiles.clear();
            // The files run up to the next option.
            while (!args.isEmpty() && !args.first().startsWith(QLatin1String("--")))
                uploadFiles.append(absolute(args.takeFirst()));
        } else if (option == QLatin1String("--set-preference")) {
            if (!value(&text))
                return missing();
            PreferenceAssignment assignment;
            if (!ParsePreference(text, &assignment))
                return fail(tr("--set-preference needs \"GROUP/NAME=VALUE\", not \"%1\"").arg(text));
            // Kept in the order given; a preference named twice is stored twice.
            preferences.append(assignment);
        } else if (option == QLatin1String("--open-window")) {
            if (!value(&text) || text.isEmpty())
                return missing();
            openWindows.append(text);
        } else if (option == QLatin1String("--after-tray-item") || option == QLatin1String("--after")) {
            // Both options build the same kind of group and differ only in the trigger they read
            // from their value.
            if (!value(&text))
                return missing();
            HostStepGroup group;
            bool ok = false;
            if (option == QLatin1String("--after")) {
                const double seconds = text.toDouble(&ok);
                // The upper limit is one day, which is 86400000 ms and still fits an int.
                if (!ok || seconds < 0 || seconds > 24 * 3600)
                    return fail(tr("--after needs a number of seconds, not \"%1\"").arg(text));
                // 0 marks a timed group, which is why --after-tray-item accepts counts from 1
                // only. A tray group in turn keeps afterMs at -1.
                group.trayItem = 0;
                group.afterMs = qRound(seconds * 1000);
            } else {
                group.trayItem = text.toInt(&ok);
                if (!ok || group.trayItem < 1)
                    return fail(tr("--after-tray-item needs a count from 1, not \"%1\"").arg(text));
            }
            // The steps run up to the next option.
            while (!args.isEmpty() && !args.first().startsWith(QLatin1String("--"))) {
                // One argument is one step, so a title with blanks has to be quoted in the shell.
                const QString word = args.takeFirst();
                HostStep step;
                // One bad step refuses the whole command line. The message passes both texts to a
                // single arg() call, so a "%1" inside the user's word is not replaced in turn.
                if (!ParseStep(word, &step))
                    return fail(tr("%1: \"%2\" is no step (see --help)").arg(option, word));
                group.steps.append(step);
            }
            // Catches an option that follows at once, as in "--after 2 --beta".
            if (group.steps.isEmpty())
                return fail(tr("%1 needs at least one step").arg(option));
            stepGroups.append(group);
        } else if (option == QLatin1String("--quit-after")) {
            if (!value(&text))
                return missing();
            bool ok = false;
            const double seconds = text.toDouble(&ok);
            if (!ok || seconds < 0 || seconds > 24 * 3600)
                return fail(tr("--quit-after needs a number of seconds, not \"%1\"").arg(text));
            // Rounded to whole milliseconds: "0.25" gives 250. 0 is a valid time, and -1 remains
            // the sign for no limit.
            quitAfterMs = qRound(seconds * 1000);
        } else if (option == QLatin1String("--busy")) {
            if (!value(&text))
                return missing();
            if (!BusyLoad::Parse(text, &busyMs, &busyPeriodMs))
                return fail(
                    tr("--busy needs \"BUSY/PERIOD\" in milliseconds, BUSY less than PERIOD, not \"%1\"").arg(text));
        } else if (option == QLatin1String("--stall-log")) {
            if (!value(&text) || text.isEmpty())
                return missing();
            stallLogPath = absolute(text);
        } else {
            // Bare words end up here too, unless an --upload or a step list before them took them.
            // An inline value is already cut off, so "--foo=1" is reported as "--foo".
            return fail(tr("unknown argument \"%1\" (see --help)").arg(option));
        }
    }
    // Checked after the loop, so that the order of the two options makes no difference.
    if (noPlugins && !plugins.isEmpty())
        return fail(tr("--no-plugins and --plugin exclude each other"));
    return true;
}

QString HostOptions::HelpText()
{
    // One literal, so it is translated as a whole. The two numbers of --stall-log come from
    // StallRecorder's constants and follow them; the other defaults and the option names are plain
    // text that has to be kept in step with Parse and ParseStep by hand.
    return tr("Usage: kelvara [OPTION]...\n"
              "The Kelvara sculpting application (stand-in host for plug-in development).\n"
              "\n"
              "  --plugin PATH              load this plug-in module (repeatable); without it every\n"
              "                             module in the installation's plugins folder is loaded\n"
              "  --no-plugins               load no plug-in module at all\n"
              "  --data-dir DIR             the host's data directory\n"
              "                             (default: the user's application data folder)\n"
              "  --writable-dir DIR         the host's safe writable directory (same default)\n"
              "  --version-name TEXT        the running version's name (default 4R8)\n"
              "  --beta                     run as a beta build\n"
              "  --open-community           open the community window at start, as the Window menu would\n"
              "  --close-community-on-progress\n"
              "                             close the community window when a progress dialog first\n"
              "                             shows, as a user going back to work would\n"
              "  --open-page N              open section page N once the community window exists\n"
              "  --upload KIND FILE...      upload files once the community window exists;\n"
              "                             KIND is stamp, stencil, mesh or a number; a mesh takes\n"
              "                             the preview image first, then the mesh file\n"
              "  --set-preference \"GROUP/NAME=VALUE\"\n"
              "                             set a preference as the user would, after the plug-ins are\n"
              "                             initialized (repeatable); VALUE is true/false for a switch,\n"
              "                             the item's number or text for a choice, a decimal number\n"
              "                             for an integer, the text itself otherwise\n"
              "  --open-window TITLE        open the window plug-in of that title at start, as its\n"
              "                             Window menu entry would (repeatable)\n"
              "  --after-tray-item N STEP...\n"
              "                             once plug-ins have added and selected N tray items, take\n"
              "                             the steps in order, each from the event loop (repeatable):\n"
              "                               open:TITLE          open a window plug-in by title\n"
              "                               select-all:TITLE    select every row of the window's table\n"
              "                               select:TITLE/TEXT   select the first row of the window's\n"
              "                                                   table with a cell showing that text\n"
              "                               answer:BUTTON       answer the next message box with the\n"
              "                                                   button of that text (Yes, No, ...)\n"
              "                               click:TITLE/BUTTON  press the window's button of that text\n"
              "                                                   or object name\n"
              "                               reload:TITLE        reload the page of the window's web view\n"
              "                               grab:TITLE=PATH     save a picture of the window\n"
              "  --after SECONDS STEP...    that long after the main window shows, take the steps as\n"
              "                             --after-tray-item does (repeatable)\n"
              "  --quit-after SECONDS       quit cleanly after that time\n"
              "  --busy BUSY/PERIOD         once the main window shows, keep the GUI thread busy BUSY ms\n"
              "                             of every PERIOD ms, as a host drawing its viewport would\n"
              "                             (\"8/16\"; default: KELVARA_BUSY when set)\n"
              "  --stall-log FILE           record the GUI thread's gaps: a %1 ms timer ticks from the\n"
              "                             main window's show, and FILE gets a JSON line each second\n"
              "                             and at quit with the longest gap since the last line and\n"
              "                             since the start, less and with archive extraction's time,\n"
              "                             and the count of gaps over %2 ms\n"
              "  --help                     show this help\n"
              "\n"
              "Setting KELVARA_HOST_LOG to a file appends one JSON line per host operation and per\n"
              "step of the host's own, start-up times among them (each module's load and Initialize,\n"
              "the main window's first paint).\n")
        .arg(StallRecorder::TickMs)
        .arg(StallRecorder::LongGapMs);
}

} // namespace kelvara::app
