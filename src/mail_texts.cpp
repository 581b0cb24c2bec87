// The texts of the account mails and the footer every mail ends with. Values are inserted as
// they are; lines end with a single line feed.
#include "config.hpp"
#include "mail.hpp"

namespace zd::mail {

// Builds each account mail as one OutMail of recipient, subject and finished plain-text body;
// nothing is sent or stored here. The three mail functions append this footer last. It opens with
// its own line feeds, so a body must not end with one. The contact line appears only when
// config.contact_email is set, and cs picks Czech over English.
std::string footer(const Config& config, bool cs) {
    std::string contact;
    if (config.contact_email) contact = (cs ? "\nKontakt: " : "\nContact: ") + *config.contact_email;
    return "\n\n--\nZendrofax Revev · " + config.public_url + contact +
           (cs ? "\nTento e-mail byl odeslán automaticky." : "\nThis message was sent automatically.");
}

// username and link are copied into strings because a string_view cannot be joined to a
// std::string with +. The 48 hours are fixed text in both languages, not read from config, so a
// changed link lifetime means editing both.
OutMail verify_mail(const Config& config, std::string to, std::string_view username, std::string_view link, bool cs) {
    const std::string u(username), l(link);
    if (cs) {
        return OutMail{std::move(to), "Potvrďte svůj e-mail – Zendrofax Revev",
                       "Dobrý den, " + u +
                           ",\n\npotvrďte prosím svou e-mailovou adresu otevřením odkazu (platí 48 hodin):\n\n" + l +
                           "\n\nPokud jste si účet nezakládali, zprávu ignorujte." + footer(config, true)};
    }
    return OutMail{std::move(to), "Confirm your email – Zendrofax Revev",
                   "Hello " + u + ",\n\nplease confirm your email address by opening this link (valid for 48 hours):\n\n" +
                       l + "\n\nIf you did not create an account, ignore this message." + footer(config, false)};
}

// Built like verify_mail, but the stated lifetime is 1 hour, again written out in both branches.
OutMail reset_mail(const Config& config, std::string to, std::string_view username, std::string_view link, bool cs) {
    const std::string u(username), l(link);
    if (cs) {
        return OutMail{std::move(to), "Obnovení hesla – Zendrofax Revev",
                       "Dobrý den, " + u + ",\n\nnové heslo si nastavíte na tomto odkazu (platí 1 hodinu):\n\n" + l +
                           "\n\nPokud jste o obnovení nežádali, zprávu ignorujte; heslo zůstává beze změny." +
                           footer(config, true)};
    }
    return OutMail{std::move(to), "Reset your password – Zendrofax Revev",
                   "Hello " + u + ",\n\nset a new password with this link (valid for 1 hour):\n\n" + l +
                       "\n\nIf you did not ask for this, ignore this message; your password stays unchanged." +
                       footer(config, false)};
}

// Takes no cs flag: subject and opening carry both languages, while the footer is English only.
OutMail invite_mail(const Config& config, std::string to, std::string_view link, std::string_view note) {
    std::string body =
        "You are invited to create an account on Zendrofax Revev:\nJste zváni k založení účtu v Zendrofax Revev:\n\n" +
        std::string(link);
    // An empty note adds nothing, so no bare pair of quotation marks appears; it must go in before
    // the footer.
    if (!note.empty()) body += "\n\n“" + std::string(note) + "”";
    body += footer(config, false);
    return OutMail{std::move(to), "Invitation to Zendrofax Revev / Pozvánka do Zendrofax Revev", std::move(body)};
}

}  // namespace zd::mail
