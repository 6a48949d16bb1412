// Texts read aloud while recording a voice sample: neutral biographical prose, three paragraphs each.

const ENGLISH = `Maria Lindqvist was born in a small harbour town in the north, where her father repaired fishing boats and her mother taught at the local school. As a child she spent long afternoons on the quay, watching the ships come in and writing down their names in a notebook. She learned to read early and borrowed almost every book the town library could offer.

After finishing school, she moved to the capital to study geography. During her studies she worked part time in a map shop, where she learned how careful drawing can make a complicated place easy to understand. Her first research project described the rivers and roads of her home region, and it was later used by the regional planning office.

Today Maria lives in a quiet neighbourhood near a large park. She works as a city planner and spends her weekends walking, cooking for friends and visiting small museums. She still keeps a notebook in her pocket, and she still writes down the names of places she would like to see one day.`;

const RUSSIAN = `Мария Линдквист родилась в небольшом портовом городке на севере, где её отец ремонтировал рыбацкие лодки, а мать преподавала в местной школе. В детстве она проводила долгие вечера на причале, смотрела, как в гавань заходят корабли, и записывала их названия в тетрадь. Она рано научилась читать и взяла в городской библиотеке почти все книги, какие там только были.

После окончания школы она переехала в столицу, чтобы изучать географию. Во время учёбы она подрабатывала в магазине карт и там поняла, что аккуратный рисунок может сделать сложное место простым и понятным. Её первая исследовательская работа описывала реки и дороги родного края, и позже её использовало региональное управление по планированию.

Сегодня Мария живёт в тихом районе рядом с большим парком. Она работает городским планировщиком, а по выходным гуляет, готовит для друзей и ходит в небольшие музеи. Она по-прежнему носит в кармане тетрадь и по-прежнему записывает названия мест, которые когда-нибудь хотела бы увидеть своими глазами, когда у неё появится немного свободного времени.`;

const SPANISH = `María Lindqvist nació en un pequeño pueblo portuario del norte, donde su padre reparaba barcos de pesca y su madre enseñaba en la escuela local. De niña pasaba largas tardes en el muelle, mirando cómo llegaban los barcos y anotando sus nombres en un cuaderno. Aprendió a leer muy pronto y pidió prestados casi todos los libros que podía ofrecer la biblioteca del pueblo.

Al terminar la escuela, se mudó a la capital para estudiar geografía. Durante sus estudios trabajó a tiempo parcial en una tienda de mapas, donde aprendió que un dibujo cuidadoso puede hacer que un lugar complicado sea fácil de entender. Su primer proyecto de investigación describía los ríos y los caminos de su región natal, y más tarde lo utilizó la oficina regional de planificación.

Hoy María vive en un barrio tranquilo cerca de un gran parque. Trabaja como urbanista y pasa los fines de semana caminando, cocinando para sus amigos y visitando pequeños museos. Todavía lleva un cuaderno en el bolsillo y todavía anota los nombres de los lugares que le gustaría conocer algún día.`;

const FRENCH = `Maria Lindqvist est née dans une petite ville portuaire du nord, où son père réparait des bateaux de pêche et où sa mère enseignait à l'école du quartier. Enfant, elle passait de longs après-midi sur le quai à regarder les navires entrer au port et à noter leurs noms dans un carnet. Elle a appris à lire très tôt et a emprunté presque tous les livres que la bibliothèque de la ville pouvait proposer.

Après l'école, elle s'est installée dans la capitale pour étudier la géographie. Pendant ses études, elle travaillait à temps partiel dans une boutique de cartes, où elle a compris qu'un dessin soigné peut rendre un lieu compliqué facile à comprendre. Son premier projet de recherche décrivait les rivières et les routes de sa région natale, et il a ensuite servi au bureau régional d'aménagement.

Aujourd'hui, Maria vit dans un quartier calme près d'un grand parc. Elle travaille comme urbaniste et passe ses week-ends à marcher, à cuisiner pour ses amis et à visiter de petits musées. Elle garde toujours un carnet dans sa poche, et elle y note encore le nom des endroits qu'elle aimerait voir un jour.`;

const GERMAN = `Maria Lindqvist wurde in einer kleinen Hafenstadt im Norden geboren, wo ihr Vater Fischerboote reparierte und ihre Mutter an der örtlichen Schule unterrichtete. Als Kind verbrachte sie lange Nachmittage am Kai, sah den einlaufenden Schiffen zu und schrieb ihre Namen in ein Notizbuch. Sie lernte früh lesen und lieh sich fast jedes Buch aus, das die Stadtbibliothek zu bieten hatte.

Nach der Schule zog sie in die Hauptstadt, um Geographie zu studieren. Während des Studiums arbeitete sie in Teilzeit in einem Kartengeschäft und lernte dort, wie eine sorgfältige Zeichnung einen komplizierten Ort leicht verständlich machen kann. Ihr erstes Forschungsprojekt beschrieb die Flüsse und Straßen ihrer Heimatregion und wurde später vom regionalen Planungsamt verwendet.

Heute lebt Maria in einem ruhigen Viertel in der Nähe eines großen Parks. Sie arbeitet als Stadtplanerin und verbringt ihre Wochenenden mit Spaziergängen, kocht für Freunde und besucht kleine Museen. Sie trägt noch immer ein Notizbuch in der Tasche und schreibt noch immer die Namen von Orten auf, die sie eines Tages gern sehen würde.`;

const ITALIAN = `Maria Lindqvist è nata in una piccola città portuale del nord, dove suo padre riparava barche da pesca e sua madre insegnava nella scuola del paese. Da bambina trascorreva lunghi pomeriggi sul molo, guardando le navi entrare in porto e annotando i loro nomi su un quaderno. Imparò a leggere presto e prese in prestito quasi tutti i libri che la biblioteca della città poteva offrire.

Finita la scuola, si trasferì nella capitale per studiare geografia. Durante gli studi lavorava part-time in un negozio di carte geografiche, dove capì che un disegno accurato può rendere facile da comprendere anche un luogo complicato. Il suo primo progetto di ricerca descriveva i fiumi e le strade della sua regione d'origine, e in seguito fu usato dall'ufficio regionale di pianificazione.

Oggi Maria vive in un quartiere tranquillo vicino a un grande parco. Lavora come urbanista e passa i fine settimana camminando, cucinando per gli amici e visitando piccoli musei. Tiene ancora un quaderno in tasca e scrive ancora i nomi dei luoghi che un giorno vorrebbe vedere con i propri occhi.`;

const PORTUGUESE = `Maria Lindqvist nasceu numa pequena cidade portuária do norte, onde o pai consertava barcos de pesca e a mãe dava aulas na escola local. Em criança passava longas tardes no cais, a ver os navios chegar e a escrever os seus nomes num caderno. Aprendeu a ler muito cedo e pediu emprestados quase todos os livros que a biblioteca da cidade tinha para oferecer.

Depois de terminar a escola, mudou-se para a capital para estudar geografia. Durante o curso trabalhou a tempo parcial numa loja de mapas, onde aprendeu que um desenho cuidadoso pode tornar um lugar complicado fácil de compreender. O seu primeiro projeto de investigação descrevia os rios e as estradas da sua região natal, e mais tarde foi utilizado pelo gabinete regional de planeamento.

Hoje Maria vive num bairro tranquilo perto de um grande parque. Trabalha como urbanista e passa os fins de semana a caminhar, a cozinhar para os amigos e a visitar pequenos museus. Ainda traz um caderno no bolso e ainda escreve os nomes dos lugares que gostaria de conhecer um dia com os seus próprios olhos.`;

const POLISH = `Maria Lindqvist urodziła się w małym mieście portowym na północy, gdzie jej ojciec naprawiał łodzie rybackie, a matka uczyła w miejscowej szkole. Jako dziecko spędzała długie popołudnia na nabrzeżu, patrząc, jak statki wpływają do portu, i zapisując ich nazwy w zeszycie. Wcześnie nauczyła się czytać i wypożyczyła niemal każdą książkę, jaką miała do zaoferowania miejska biblioteka.

Po ukończeniu szkoły przeprowadziła się do stolicy, aby studiować geografię. W czasie studiów pracowała na pół etatu w sklepie z mapami i tam zrozumiała, że staranny rysunek potrafi sprawić, że skomplikowane miejsce staje się łatwe do zrozumienia. Jej pierwszy projekt badawczy opisywał rzeki i drogi rodzinnego regionu, a później korzystało z niego regionalne biuro planowania.

Dziś Maria mieszka w spokojnej dzielnicy niedaleko dużego parku. Pracuje jako urbanistka, a weekendy spędza na spacerach, gotowaniu dla przyjaciół i zwiedzaniu małych muzeów. Wciąż nosi w kieszeni zeszyt i wciąż zapisuje w nim nazwy miejsc, które chciałaby kiedyś zobaczyć na własne oczy, gdy tylko znajdzie na to trochę czasu.`;

const UKRAINIAN = `Марія Ліндквіст народилася в невеликому портовому містечку на півночі, де її батько ремонтував рибальські човни, а мати викладала в місцевій школі. У дитинстві вона проводила довгі вечори на причалі, дивилася, як до гавані заходять кораблі, і записувала їхні назви в зошит. Вона рано навчилася читати і взяла в міській бібліотеці майже всі книжки, які там тільки були.

Після закінчення школи вона переїхала до столиці, щоб вивчати географію. Під час навчання вона підробляла в магазині карт і там зрозуміла, що акуратний малюнок може зробити складне місце простим і зрозумілим. Її перша дослідницька робота описувала річки та дороги рідного краю, і згодом її використало регіональне управління планування.

Сьогодні Марія живе в тихому районі поруч із великим парком. Вона працює міським планувальником, а у вихідні гуляє, готує для друзів і відвідує невеликі музеї. Вона й досі носить у кишені зошит і досі записує назви місць, які колись хотіла б побачити на власні очі, коли матиме для цього трохи вільного часу.`;

const TURKISH = `Maria Lindqvist kuzeyde küçük bir liman kasabasında doğdu. Babası balıkçı teknelerini onarır, annesi ise kasabadaki okulda öğretmenlik yapardı. Çocukken uzun öğleden sonralarını rıhtımda geçirir, limana giren gemileri izler ve adlarını küçük bir deftere yazardı. Okumayı erken yaşta öğrendi ve kasaba kütüphanesinin sunabildiği neredeyse bütün kitapları ödünç aldı.

Okulu bitirdikten sonra coğrafya okumak için başkente taşındı. Öğrenciliği sırasında bir harita dükkânında yarı zamanlı çalıştı ve orada özenli bir çizimin karmaşık bir yeri bile kolayca anlaşılır hâle getirebileceğini öğrendi. İlk araştırma projesi memleketinin nehirlerini ve yollarını anlatıyordu ve bu çalışma daha sonra bölgesel planlama bürosu tarafından kullanıldı.

Bugün Maria büyük bir parkın yakınındaki sakin bir mahallede yaşıyor. Şehir plancısı olarak çalışıyor, hafta sonlarını yürüyüş yaparak, arkadaşlarına yemek pişirerek ve küçük müzeleri gezerek geçiriyor. Cebinde hâlâ bir defter taşıyor ve bir gün görmek istediği yerlerin adlarını hâlâ o deftere yazıyor. Her yeni yer adı ona yeni bir yolculuğun başlangıcı gibi geliyor ve bu küçük alışkanlıktan hiç vazgeçmiyor.`;

const CHINESE = `玛丽亚·林德奎斯特出生在北方的一个小港口城镇。她的父亲修理渔船，母亲在当地的学校教书。小时候，她常常在码头上度过漫长的下午，看着船只驶进港口，并把它们的名字记在一个小本子上。她很早就学会了阅读，几乎借遍了镇上图书馆里所有的书。

中学毕业后，她搬到首都学习地理。上学期间，她在一家地图店做兼职，在那里她明白了，一张仔细绘制的地图可以让一个复杂的地方变得容易理解。她的第一个研究项目描述了家乡地区的河流和道路，后来这份研究被地区规划办公室采用。

如今，玛丽亚住在一个大公园附近的安静街区。她是一名城市规划师，周末喜欢散步、为朋友做饭，也常去参观一些小型博物馆。她的口袋里仍然装着一个小本子，仍然会把将来想去看看的地方的名字一一记下来。`;

const JAPANESE = `マリア・リンドクヴィストは北の小さな港町で生まれました。父は漁船の修理をし、母は町の学校で教えていました。子どものころ、彼女は長い午後を岸壁で過ごし、港に入ってくる船を眺めては、その名前をノートに書き留めていました。早くから字を覚え、町の図書館にある本をほとんどすべて借りて読みました。

学校を卒業すると、地理学を学ぶために首都へ移りました。在学中は地図の店でアルバイトをし、丁寧に描かれた図が複雑な場所をわかりやすくしてくれることを学びました。最初の研究では故郷の地域の川と道路についてまとめ、その成果はのちに地域の計画事務所で使われました。

現在、マリアは大きな公園の近くにある静かな住宅街で暮らしています。都市計画の仕事をしながら、週末は散歩をしたり、友人のために料理をしたり、小さな博物館を訪ねたりしています。今でもポケットにはノートが入っていて、いつか訪れてみたい場所の名前を書き留め続けています。`;

const KOREAN = `마리아 린드크비스트는 북쪽의 작은 항구 도시에서 태어났습니다. 아버지는 고깃배를 고치는 일을 했고 어머니는 동네 학교에서 아이들을 가르쳤습니다. 어린 시절 그녀는 부두에서 긴 오후를 보내며 항구로 들어오는 배들을 바라보고 그 이름을 공책에 적곤 했습니다. 글을 일찍 깨친 그녀는 마을 도서관에 있는 거의 모든 책을 빌려 읽었습니다. 그녀는 책 속에서 먼 나라의 바다와 도시들을 처음 만났습니다.

학교를 마친 뒤 그녀는 지리학을 공부하기 위해 수도로 이사했습니다. 대학에 다니는 동안 지도 가게에서 아르바이트를 했고, 그곳에서 정성껏 그린 지도가 복잡한 장소도 쉽게 이해하도록 도와준다는 것을 배웠습니다. 그녀의 첫 연구 과제는 고향 지역의 강과 도로를 다루었고, 이 연구는 나중에 지역 계획 사무소에서 활용되었습니다. 그 경험은 지금까지도 그녀의 일에 큰 도움이 되고 있습니다.

지금 마리아는 큰 공원 근처의 조용한 동네에 살고 있습니다. 그녀는 도시 계획가로 일하며 주말에는 산책을 하고 친구들을 위해 요리를 하고 작은 박물관을 찾아갑니다. 그녀는 여전히 주머니에 공책을 넣고 다니며, 언젠가 꼭 가 보고 싶은 곳들의 이름을 지금도 하나씩 적어 두고 있습니다. 새로운 이름을 적을 때마다 그녀는 앞으로 떠날 여행을 조용히 떠올립니다.`;

const ARABIC = `وُلدت ماريا ليندكفيست في بلدة ساحلية صغيرة في الشمال، حيث كان والدها يصلح قوارب الصيد وكانت والدتها تُدرّس في المدرسة المحلية. وفي طفولتها كانت تقضي فترات طويلة بعد الظهر على الرصيف، تراقب السفن وهي تدخل الميناء وتكتب أسماءها في دفتر صغير. تعلّمت القراءة في سن مبكرة، واستعارت تقريبًا كل كتاب كانت مكتبة البلدة تستطيع أن تقدمه.

بعد أن أنهت المدرسة انتقلت إلى العاصمة لدراسة الجغرافيا. وخلال دراستها عملت بدوام جزئي في متجر للخرائط، وهناك تعلّمت أن الرسم الدقيق يمكن أن يجعل المكان المعقد سهل الفهم. وقد وصف أول مشروع بحثي لها أنهار منطقتها الأصلية وطرقها، ثم استخدمه لاحقًا مكتب التخطيط الإقليمي في عمله.

تعيش ماريا اليوم في حي هادئ بالقرب من حديقة كبيرة. وهي تعمل مخططة للمدن، وتقضي عطلات نهاية الأسبوع في المشي والطبخ لأصدقائها وزيارة المتاحف الصغيرة. وما زالت تحمل دفترًا في جيبها، وما زالت تكتب فيه أسماء الأماكن التي تتمنى أن تراها بعينيها يومًا ما، وتعود إليه كلما فكّرت في رحلة جديدة.`;

const HINDI = `मारिया लिंडक्विस्ट का जन्म उत्तर के एक छोटे से बंदरगाह वाले कस्बे में हुआ था, जहाँ उनके पिता मछली पकड़ने वाली नावों की मरम्मत करते थे और उनकी माँ स्थानीय स्कूल में पढ़ाती थीं। बचपन में वह लंबी दोपहरें घाट पर बिताती थीं, बंदरगाह में आते जहाज़ों को देखती थीं और उनके नाम एक कॉपी में लिख लेती थीं। उन्होंने जल्दी पढ़ना सीख लिया और कस्बे के पुस्तकालय की लगभग हर किताब पढ़ डाली।

स्कूल की पढ़ाई पूरी करने के बाद वह भूगोल पढ़ने के लिए राजधानी चली गईं। पढ़ाई के दौरान उन्होंने नक्शों की एक दुकान में अंशकालिक काम किया, जहाँ उन्होंने सीखा कि ध्यान से बनाया गया चित्र किसी जटिल जगह को भी समझने में आसान बना सकता है। उनकी पहली शोध परियोजना में उनके गृह क्षेत्र की नदियों और सड़कों का वर्णन था, जिसे बाद में क्षेत्रीय योजना कार्यालय ने इस्तेमाल किया।

आज मारिया एक बड़े पार्क के पास एक शांत मोहल्ले में रहती हैं। वह शहर योजनाकार के रूप में काम करती हैं और सप्ताहांत में घूमने, दोस्तों के लिए खाना बनाने और छोटे संग्रहालय देखने में समय बिताती हैं। वह आज भी अपनी जेब में एक कॉपी रखती हैं और उन जगहों के नाम लिखती रहती हैं जिन्हें वह किसी दिन देखना चाहती हैं।`;

// Tested in this order; the first keyword found in the lower-cased language name wins.
const BY_KEYWORD: [string[], string][] = [
  [['russian', 'рус'], RUSSIAN],
  [['spanish', 'español'], SPANISH],
  [['french', 'français'], FRENCH],
  [['german', 'deutsch'], GERMAN],
  [['italian', 'italiano'], ITALIAN],
  [['portuguese', 'português'], PORTUGUESE],
  [['polish', 'polski'], POLISH],
  [['ukrainian', 'україн'], UKRAINIAN],
  [['turkish', 'türk'], TURKISH],
  [['chinese', '中文', 'mandarin'], CHINESE],
  [['japanese', '日本'], JAPANESE],
  [['korean', '한국'], KOREAN],
  [['arabic', 'العربية'], ARABIC],
  [['hindi', 'हिन्दी', 'हिंदी'], HINDI],
];

export const ALL_PASSAGES = [ENGLISH, ...BY_KEYWORD.map(([, text]) => text)];

export function readingPassage(language: string): string {
  const name = language.toLowerCase();
  for (const [keywords, text] of BY_KEYWORD) {
    if (keywords.some((keyword) => name.includes(keyword))) return text;
  }
  return ENGLISH;
}
